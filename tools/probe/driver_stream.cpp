// ASIO's callbacks carry no context, so the state they touch is one object
// of this file, set up completely before start and read back after stop.
// Inside bufferSwitch nothing allocates, locks or blocks: it writes the
// output half, copies the input half into memory reserved beforehand and
// stores two counter values.
#include "driver_stream.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "driver_session.h"
#include "probe_exit.h"
#include "probe_text.h"
#include "sample_format.h"
#include "stream_stats.h"

namespace probe {

namespace {

constexpr double kToneHz = 440.0;
constexpr double kToneLevel = 0.25;      // -12 dBFS
constexpr double kImpulseLevel = 0.5;    // one frame at -6 dBFS
constexpr int kImpulseThreshold = 8192;  // -12 dBFS in the recording
constexpr double kPi = 3.14159265358979323846;
// Bounds that keep the reserved memory sane whatever the driver reports.
constexpr long kMaxChannels = 256;
constexpr size_t kMaxRecordedSamples = size_t(64) << 20;  // 128 MiB of 16-bit samples
// Timing room for a driver that runs faster than real time.
constexpr size_t kSwitchRoomFactor = 2;
constexpr DWORD kProgressMs = 250;
constexpr int kProgressWidth = 48;  // of the progress line after its label
constexpr DWORD kStallMs = 2000;  // no bufferSwitch for this long: the stream failed
// A stream that ends at a frame may take this long past twice its frames' time.
constexpr double kSlowGraceS = 2.0;

struct Channel {
    void* buffers[2];
    ASIOSampleType type;
};

struct StreamState {
    // Set before start, only read by the callback.
    long bufferSize = 0;
    double sampleRate = 0;
    bool impulses = false;
    bool callOutputReady = false;
    IASIO* driver = nullptr;
    size_t impulseSpacing = 0;
    size_t impulseFirst = 0;
    std::vector<Channel> inputs;
    std::vector<Channel> outputs;
    // Written by the callback into memory reserved before start.
    std::vector<int16_t> recording;  // interleaved, inputs.size() per frame
    size_t recordFrames = 0;
    std::vector<int64_t> switchTicks;
    std::vector<int64_t> callbackTicks;
    std::atomic<long> switches{0};
    std::atomic<bool> resetRequested{false};
    std::atomic<long> resyncs{0};
    std::atomic<long> latencyChanges{0};
};

StreamState g_stream;

int64_t Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double Signal(size_t frame)
{
    StreamState& s = g_stream;
    if (s.impulses)
        return frame >= s.impulseFirst && (frame - s.impulseFirst) % s.impulseSpacing == 0
                   ? kImpulseLevel
                   : 0.0;
    return kToneLevel * std::sin(2.0 * kPi * kToneHz * static_cast<double>(frame) / s.sampleRate);
}

void OnBufferSwitch(long index, ASIOBool)
{
    StreamState& s = g_stream;
    const int64_t begin = Now();
    const long n = s.switches.load(std::memory_order_relaxed);
    const size_t half = index == 0 ? 0 : 1;
    const size_t firstFrame = static_cast<size_t>(n) * static_cast<size_t>(s.bufferSize);
    for (long i = 0; i < s.bufferSize; ++i) {
        const double value = Signal(firstFrame + static_cast<size_t>(i));
        for (const Channel& out : s.outputs)
            WriteSample(out.buffers[half], i, out.type, value);
    }
    const size_t width = s.inputs.size();
    for (long i = 0; i < s.bufferSize; ++i) {
        const size_t frame = firstFrame + static_cast<size_t>(i);
        if (frame >= s.recordFrames)
            break;
        for (size_t c = 0; c < width; ++c)
            s.recording[frame * width + c] =
                ReadSample16(s.inputs[c].buffers[half], i, s.inputs[c].type);
    }
    if (s.callOutputReady)
        s.driver->outputReady();
    const size_t slot = static_cast<size_t>(n);
    if (slot < s.switchTicks.size()) {
        s.switchTicks[slot] = begin;
        s.callbackTicks[slot] = Now() - begin;
    }
    s.switches.store(n + 1, std::memory_order_release);
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess)
{
    OnBufferSwitch(index, directProcess);
    return params;
}

void OnSampleRateChanged(ASIOSampleRate) { g_stream.resetRequested = true; }

long OnAsioMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest ||
                       value == kAsioBufferSizeChange || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
    case kAsioBufferSizeChange:
        g_stream.resetRequested = true;
        return 1;
    case kAsioResyncRequest:
        ++g_stream.resyncs;
        return 1;
    case kAsioLatenciesChanged:
        ++g_stream.latencyChanges;
        return 1;
    default:
        return 0;  // no time info: the plain bufferSwitch is enough
    }
}

ASIOCallbacks g_callbacks = {OnBufferSwitch, OnSampleRateChanged, OnAsioMessage,
                             OnBufferSwitchTimeInfo};

// Runs the window messages of this thread (the driver's windows may live on
// it) while waiting up to `ms`.
void PumpFor(DWORD ms)
{
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const DWORD now = GetTickCount();
        if (static_cast<LONG>(until - now) <= 0)
            return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, until - now, QS_ALLINPUT);
    }
}

// Whatever happens after createBuffers: stop and disposeBuffers before the
// driver goes.
class BuffersHeld {
public:
    explicit BuffersHeld(IASIO* driver) : m_driver(driver) {}
    ~BuffersHeld()
    {
        if (m_started)
            m_driver->stop();
        m_driver->disposeBuffers();
    }
    BuffersHeld(const BuffersHeld&) = delete;
    BuffersHeld& operator=(const BuffersHeld&) = delete;
    void Started() { m_started = true; }
    void Stop()
    {
        if (m_started)
            m_driver->stop();
        m_started = false;
    }

private:
    IASIO* m_driver;
    bool m_started = false;
};

}  // namespace

std::string StreamHint(const std::wstring& name)
{
    return "close other programs that use the interface, try another --buffer size or another "
           "API in 'HolbrixProbe panel', and look at " +
           LogHint(name);
}

int ReadLayout(IASIO* driver, const std::wstring& name, DriverLayout& layout)
{
    layout = DriverLayout();
    if (driver->getChannels(&layout.inputs, &layout.outputs) != ASE_OK || layout.inputs < 0 ||
        layout.outputs < 0 || layout.inputs > kMaxChannels || layout.outputs > kMaxChannels ||
        layout.inputs + layout.outputs == 0)
        return Fail(kExitStreamFailed, "the driver reports no usable channels", StreamHint(name));
    if (driver->getBufferSize(&layout.minSize, &layout.maxSize, &layout.preferredSize,
                              &layout.granularity) != ASE_OK)
        return Fail(kExitStreamFailed, "the driver reports no buffer sizes", StreamHint(name));
    if (driver->getSampleRate(&layout.sampleRate) != ASE_OK || !(layout.sampleRate > 0) ||
        !std::isfinite(layout.sampleRate))
        return Fail(kExitStreamFailed, "the driver reports no sample rate", StreamHint(name));
    for (int direction = 0; direction < 2; ++direction) {
        const bool isInput = direction == 0;
        for (long i = 0; i < (isInput ? layout.inputs : layout.outputs); ++i) {
            ASIOChannelInfo info = {};
            info.channel = i;
            info.isInput = isInput ? ASIOTrue : ASIOFalse;
            if (driver->getChannelInfo(&info) != ASE_OK)
                return Fail(kExitStreamFailed,
                            "getChannelInfo fails for " + std::string(isInput ? "input " : "output ") +
                                std::to_string(i),
                            StreamHint(name));
            if (SampleBytes(info.type) == 0)
                return Fail(kExitStreamFailed,
                            "the probe cannot handle the channels' " + SampleTypeText(info.type),
                            "ask the driver's maker; hosts need one of the little-endian types");
            info.name[sizeof info.name - 1] = '\0';
            ASIOBufferInfo buffer = {};
            buffer.isInput = info.isInput;
            buffer.channelNum = i;
            layout.buffers.push_back(buffer);
            layout.types.push_back(info.type);
            layout.names.push_back(info.name);
        }
    }
    return kExitOk;
}

std::string ChannelNames(const DriverLayout& layout, bool inputs)
{
    std::string names;
    for (size_t i = 0; i < layout.buffers.size(); ++i) {
        if ((layout.buffers[i].isInput != ASIOFalse) != inputs)
            continue;
        names += (names.empty() ? "\"" : ", \"") + layout.names[i] + "\"";
    }
    return names.empty() ? std::string("none") : names;
}

int OpenPlotFile(OutputFile& file, const std::wstring& path)
{
    if (path.empty() || file.Open(path))
        return kExitOk;
    return Fail(kExitPlotFailed,
                "cannot create the plot file '" + Utf8(path) + "' (error " +
                    std::to_string(file.Error()) + ": " + Win32Text(file.Error()) + ")",
                "give --plot a path in a folder you can write to");
}

int SavePlot(const Canvas& canvas, OutputFile& file, const char* what)
{
    if (!canvas.Save(file))
        return Fail(kExitPlotFailed,
                    "cannot write the plot file '" + Utf8(file.Path()) + "' (error " +
                        std::to_string(file.Error()) + ": " + Win32Text(file.Error()) + ")",
                    "give --plot a path on a disk with room");
    Print("plot:           %s (%s, %d x %d)\n", Utf8(file.Path()).c_str(), what, canvas.Width(),
          canvas.Height());
    return kExitOk;
}

int FailNoImpulse(const DriverLayout& layout, long bufferSize)
{
    return Fail(kExitNoImpulse,
                "no impulse came back at " + std::to_string(bufferSize) +
                    " frames: played on the outputs " + ChannelNames(layout, false) +
                    ", listened on the inputs " + ChannelNames(layout, true) +
                    " for one reaching -12 dBFS",
                "cable one of those outputs to one of those inputs (or switch on the interface's "
                "own loopback) with the input gain at 0 dB, and run it again");
}

int StreamOnce(IASIO* driver, const DriverLayout& layout, const StreamPlan& plan,
               const std::wstring& name, StreamTake& take)
{
    StreamState& s = g_stream;
    take = StreamTake();
    const double rate = layout.sampleRate;
    const long bufferSize = plan.bufferSize;

    // What the callbacks touch before createBuffers hands them out;
    // bufferSwitch, which writes the recording, comes only after start.
    s.bufferSize = bufferSize;
    s.sampleRate = rate;
    s.impulses = plan.impulses;
    s.driver = driver;
    s.inputs.clear();
    s.outputs.clear();
    s.switches = 0;
    s.resetRequested = false;
    s.resyncs = 0;
    s.latencyChanges = 0;

    std::vector<ASIOBufferInfo> infos = layout.buffers;
    const ASIOError created =
        driver->createBuffers(infos.data(), static_cast<long>(infos.size()), bufferSize, &g_callbacks);
    if (created != ASE_OK)
        return Fail(kExitStreamFailed,
                    "createBuffers of " + std::to_string(bufferSize) + " frames answered " +
                        AsioErrorText(created) + " (the driver allows " +
                        std::to_string(layout.minSize) + ".." + std::to_string(layout.maxSize) +
                        ", granularity " + std::to_string(layout.granularity) + ")",
                    StreamHint(name));
    BuffersHeld held(driver);
    for (size_t i = 0; i < infos.size(); ++i) {
        const Channel channel = {{infos[i].buffers[0], infos[i].buffers[1]}, layout.types[i]};
        if (channel.buffers[0] == nullptr || channel.buffers[1] == nullptr)
            return Fail(kExitStreamFailed, "createBuffers left a buffer out", StreamHint(name));
        (infos[i].isInput ? s.inputs : s.outputs).push_back(channel);
    }
    s.callOutputReady = driver->outputReady() == ASE_OK;
    driver->getLatencies(&take.inputLatency, &take.outputLatency);

    // The impulses' schedule, now that the driver has said its round trip.
    const double reported = std::max(0.0, static_cast<double>(take.inputLatency) +
                                              static_cast<double>(take.outputLatency));
    take.impulseSpacing = std::max<size_t>(
        {plan.impulseSpacing, static_cast<size_t>(std::ceil(plan.spacingPerReported * reported)), 1});
    take.impulseCount = plan.impulseCount;
    s.impulseSpacing = take.impulseSpacing;
    s.impulseFirst = take.impulseSpacing / 2;
    const size_t untilFrame =
        plan.impulses && plan.impulseCount != 0 ? s.impulseFirst + plan.impulseCount * take.impulseSpacing : 0;
    const size_t expectedFrames =
        untilFrame != 0 ? untilFrame : static_cast<size_t>(plan.seconds * rate);
    const size_t width = static_cast<size_t>(layout.inputs);
    // Recorded up to the last impulse's answer and no further: an impulse
    // played after it has no room to come back in.
    s.recordFrames = width == 0 ? 0 : std::min(expectedFrames, kMaxRecordedSamples / width);
    s.recording.assign(s.recordFrames * width, 0);
    const size_t room = kSwitchRoomFactor * (expectedFrames / static_cast<size_t>(bufferSize)) + 64;
    s.switchTicks.assign(room, 0);
    s.callbackTicks.assign(room, 0);

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    take.ticksPerSecond = frequency.QuadPart;
    const int64_t begin = Now();
    const ASIOError started = driver->start();
    if (started != ASE_OK)
        return Fail(kExitStreamFailed, "start answered " + AsioErrorText(started), StreamHint(name));
    held.Started();

    // The live progress line, until the time is up or the stream stalls.
    const double seconds = untilFrame != 0 ? static_cast<double>(untilFrame) / rate : plan.seconds;
    long lastSeen = 0;
    DWORD lastChange = GetTickCount();
    for (;;) {
        PumpFor(kProgressMs);
        const double elapsed = static_cast<double>(Now() - begin) / frequency.QuadPart;
        const long now = s.switches.load(std::memory_order_acquire);
        std::printf("\r%s  %5.1f / %.1f s   bufferSwitch %ld ", plan.progressLabel.c_str(),
                    std::min(elapsed, seconds), seconds, now);
        std::fflush(stdout);
        if (now != lastSeen) {
            lastSeen = now;
            lastChange = GetTickCount();
        } else if (GetTickCount() - lastChange >= kStallMs) {
            take.failure = "bufferSwitch stopped coming (" + std::to_string(now) + " calls, then " +
                           std::to_string(kStallMs) + " ms without one)";
            break;
        }
        if (s.resetRequested) {
            take.failure = "the driver asked the host for a reset";
            break;
        }
        if (untilFrame == 0) {
            if (elapsed >= seconds)
                break;
            continue;
        }
        const size_t played = static_cast<size_t>(now) * static_cast<size_t>(bufferSize);
        if (played >= untilFrame)
            break;
        if (elapsed >= 2 * seconds + kSlowGraceS) {
            char text[160];
            std::snprintf(text, sizeof text, "the driver played %u of %u frames in %.1f s",
                          static_cast<unsigned>(played), static_cast<unsigned>(untilFrame),
                          elapsed);
            take.failure = text;
            break;
        }
    }
    held.Stop();
    take.elapsedS = static_cast<double>(Now() - begin) / frequency.QuadPart;
    if (plan.clearProgress)
        std::printf("\r%*s\r", static_cast<int>(plan.progressLabel.size()) + kProgressWidth, "");
    else
        std::printf("\n");
    driver->getLatencies(&take.inputLatencyAfter, &take.outputLatencyAfter);

    take.switches = s.switches.load(std::memory_order_acquire);
    // Copied, not moved: a driver that calls bufferSwitch after stop must
    // still find the memory it was given.
    const size_t timed = std::min(static_cast<size_t>(take.switches), s.switchTicks.size());
    take.switchTicks.assign(s.switchTicks.begin(), s.switchTicks.begin() + static_cast<std::ptrdiff_t>(timed));
    take.callbackTicks.assign(s.callbackTicks.begin(),
                              s.callbackTicks.begin() + static_cast<std::ptrdiff_t>(timed));
    take.recordedFrames = std::min(s.recordFrames, static_cast<size_t>(take.switches) *
                                                       static_cast<size_t>(bufferSize));
    take.recording.assign(s.recording.begin(),
                          s.recording.begin() + static_cast<std::ptrdiff_t>(take.recordedFrames * width));
    take.resyncs = s.resyncs.load();
    take.latencyChanges = s.latencyChanges.load();
    if (plan.impulses)
        take.roundTrips = FindRoundTrips(take.recording.data(), take.recordedFrames,
                                         static_cast<int>(width), s.impulseFirst, s.impulseSpacing,
                                         kImpulseThreshold);
    return kExitOk;
}

}  // namespace probe
