// stream: the driver plays a tone (or, with --loopback, impulses) on every
// output and the inputs are recorded, while the bufferSwitch calls are timed.
//
// ASIO's callbacks carry no context, so the state they touch is one object
// of this file, set up completely before start and read back after stop.
// Inside bufferSwitch nothing allocates, locks or blocks: it writes the
// output half, copies the input half into memory reserved beforehand and
// stores two counter values.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "asio/asio.h"
#include "commands.h"
#include "driver_session.h"
#include "probe_exit.h"
#include "probe_text.h"
#include "sample_format.h"
#include "stream_stats.h"
#include "wav_file.h"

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
constexpr DWORD kStallMs = 2000;  // no bufferSwitch for this long: the stream failed

struct Channel {
    void* buffers[2];
    ASIOSampleType type;
};

struct StreamState {
    // Set before start, only read by the callback.
    long bufferSize = 0;
    double sampleRate = 0;
    bool loopback = false;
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
    if (s.loopback)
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

std::string StreamHint(const std::wstring& name)
{
    return "close other programs that use the interface, try another --buffer size or another "
           "API in 'HolbrixProbe panel', and look at " +
           LogHint(name);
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

void PrintFigures(const StreamState& s, long switches, int64_t frequency, double elapsedS,
                  const std::vector<long>& roundTrips, long inLatency, long outLatency)
{
    const size_t timed = std::min(static_cast<size_t>(switches), s.switchTicks.size());
    const std::vector<int64_t> ticks(s.switchTicks.begin(), s.switchTicks.begin() + timed);
    const std::vector<int64_t> inside(s.callbackTicks.begin(), s.callbackTicks.begin() + timed);
    const double nominalMs = 1000.0 * static_cast<double>(s.bufferSize) / s.sampleRate;
    const PeriodFigures periods = MeasurePeriods(ticks, frequency, nominalMs);
    const DurationFigures callback = MeasureDurations(inside, frequency);
    Print("bufferSwitch:   %ld calls in %.2f s (%.1f per second; %.1f expected)\n", switches,
          elapsedS, static_cast<double>(switches) / elapsedS, s.sampleRate / s.bufferSize);
    if (timed < static_cast<size_t>(switches))
        Print("                (the first %u calls were timed)\n", static_cast<unsigned>(timed));
    Print("period:         mean %.3f ms, p99 %.3f ms, max %.3f ms (nominal %.3f ms)\n",
          periods.period.meanMs, periods.period.p99Ms, periods.period.maxMs, nominalMs);
    Print("gaps > 1.5 periods: %u", static_cast<unsigned>(periods.gaps));
    if (periods.gaps != 0)
        Print(" (longest %.3f ms)", periods.longestGapMs);
    Print("\n");
    Print("inside callback: mean %.3f ms, p99 %.3f ms, max %.3f ms\n", callback.meanMs,
          callback.p99Ms, callback.maxMs);
    if (s.resyncs != 0 || s.latencyChanges != 0)
        Print("driver messages: %ld resync, %ld latency change\n", s.resyncs.load(),
              s.latencyChanges.load());
    if (!s.loopback)
        return;
    const long reported = inLatency + outLatency;
    if (roundTrips.empty()) {
        Print("round trip:     no impulse came back (reported by getLatencies: %ld frames)\n",
              reported);
        return;
    }
    std::vector<long> sorted = roundTrips;
    std::sort(sorted.begin(), sorted.end());
    const long median = sorted[sorted.size() / 2];
    Print("round trip:     %ld frames (%.2f ms), min %ld, max %ld, %u impulses; getLatencies "
          "reports %ld + %ld = %ld frames (%.2f ms)\n",
          median, 1000.0 * median / s.sampleRate, sorted.front(), sorted.back(),
          static_cast<unsigned>(sorted.size()), inLatency, outLatency, reported,
          1000.0 * reported / s.sampleRate);
}

}  // namespace

int RunStream(const StreamOptions& options)
{
    StreamState& s = g_stream;
    WavFile wav;
    if (!wav.Open(options.wavPath))
        return Fail(kExitWavFailed,
                    "cannot create the WAV file '" + Utf8(options.wavPath) + "' (error " +
                        std::to_string(wav.Error()) + ": " + Win32Text(wav.Error()) + ")",
                    "give --wav a path in a folder you can write to");

    DriverSession session;
    if (const int failed = OpenDriver(session, options.name))
        return failed;
    IASIO* driver = session.Driver();
    const bool ready = session.Init();
    Print("init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    if (!ready)
        return ReportInitFailure(session, options.name);

    long inputs = 0, outputs = 0;
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASIOSampleRate rate = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK || inputs < 0 || outputs < 0 ||
        inputs > kMaxChannels || outputs > kMaxChannels || inputs + outputs == 0)
        return Fail(kExitStreamFailed, "the driver reports no usable channels",
                    StreamHint(options.name));
    if (driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK)
        return Fail(kExitStreamFailed, "the driver reports no buffer sizes",
                    StreamHint(options.name));
    if (driver->getSampleRate(&rate) != ASE_OK || !(rate > 0) || !std::isfinite(rate))
        return Fail(kExitStreamFailed, "the driver reports no sample rate",
                    StreamHint(options.name));
    const long bufferSize = options.bufferSize > 0 ? options.bufferSize : preferred;
    if (bufferSize <= 0)
        return Fail(kExitStreamFailed, "the driver prefers no buffer size",
                    "give one with --buffer");

    // Everything the callback touches, before createBuffers hands it out.
    s.bufferSize = bufferSize;
    s.sampleRate = rate;
    s.loopback = options.loopback;
    s.driver = driver;
    s.impulseSpacing = static_cast<size_t>(rate / 2);  // two impulses a second
    s.impulseFirst = s.impulseSpacing / 2;
    std::vector<ASIOBufferInfo> infos;
    std::vector<ASIOSampleType> types;
    for (int direction = 0; direction < 2; ++direction) {
        const bool isInput = direction == 0;
        for (long i = 0; i < (isInput ? inputs : outputs); ++i) {
            ASIOChannelInfo info = {};
            info.channel = i;
            info.isInput = isInput ? ASIOTrue : ASIOFalse;
            if (driver->getChannelInfo(&info) != ASE_OK)
                return Fail(kExitStreamFailed,
                            "getChannelInfo fails for " + std::string(isInput ? "input " : "output ") +
                                std::to_string(i),
                            StreamHint(options.name));
            if (SampleBytes(info.type) == 0)
                return Fail(kExitStreamFailed,
                            "the probe cannot handle the channels' " + SampleTypeText(info.type),
                            "ask the driver's maker; hosts need one of the little-endian types");
            ASIOBufferInfo buffer = {};
            buffer.isInput = info.isInput;
            buffer.channelNum = i;
            infos.push_back(buffer);
            types.push_back(info.type);
        }
    }
    const size_t expectedFrames = static_cast<size_t>(options.seconds * rate);
    const size_t width = static_cast<size_t>(inputs);
    s.recordFrames = width == 0 ? 0 : std::min(expectedFrames, kMaxRecordedSamples / width);
    s.recording.assign(s.recordFrames * width, 0);
    const size_t room = kSwitchRoomFactor * (expectedFrames / static_cast<size_t>(bufferSize)) + 64;
    s.switchTicks.assign(room, 0);
    s.callbackTicks.assign(room, 0);
    s.switches = 0;

    const ASIOError created =
        driver->createBuffers(infos.data(), static_cast<long>(infos.size()), bufferSize, &g_callbacks);
    if (created != ASE_OK)
        return Fail(kExitStreamFailed,
                    "createBuffers of " + std::to_string(bufferSize) + " frames answered " +
                        AsioErrorText(created) + " (the driver allows " + std::to_string(minSize) +
                        ".." + std::to_string(maxSize) + ", granularity " +
                        std::to_string(granularity) + ")",
                    StreamHint(options.name));
    BuffersHeld held(driver);
    for (size_t i = 0; i < infos.size(); ++i) {
        const Channel channel = {{infos[i].buffers[0], infos[i].buffers[1]}, types[i]};
        if (channel.buffers[0] == nullptr || channel.buffers[1] == nullptr)
            return Fail(kExitStreamFailed, "createBuffers left a buffer out",
                        StreamHint(options.name));
        (infos[i].isInput ? s.inputs : s.outputs).push_back(channel);
    }
    s.callOutputReady = driver->outputReady() == ASE_OK;
    long inLatency = 0, outLatency = 0;
    driver->getLatencies(&inLatency, &outLatency);
    Print("streaming:      %ld in, %ld out, %ld frames at %.0f Hz, %s for %ld s\n", inputs, outputs,
          bufferSize, rate, options.loopback ? "impulses (loopback)" : "440 Hz tone",
          options.seconds);

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int64_t begin = Now();
    const ASIOError started = driver->start();
    if (started != ASE_OK)
        return Fail(kExitStreamFailed, "start answered " + AsioErrorText(started),
                    StreamHint(options.name));
    held.Started();

    // The live progress line, until the time is up or the stream stalls.
    const double seconds = static_cast<double>(options.seconds);
    long lastSeen = 0;
    DWORD lastChange = GetTickCount();
    std::string failure;
    for (;;) {
        PumpFor(kProgressMs);
        const double elapsed = static_cast<double>(Now() - begin) / frequency.QuadPart;
        const long now = s.switches.load(std::memory_order_acquire);
        std::printf("\r  %5.1f / %.0f s   bufferSwitch %ld ", std::min(elapsed, seconds), seconds,
                    now);
        std::fflush(stdout);
        if (now != lastSeen) {
            lastSeen = now;
            lastChange = GetTickCount();
        } else if (GetTickCount() - lastChange >= kStallMs) {
            failure = "bufferSwitch stopped coming (" + std::to_string(now) + " calls, then " +
                      std::to_string(kStallMs) + " ms without one)";
            break;
        }
        if (s.resetRequested) {
            failure = "the driver asked the host for a reset";
            break;
        }
        if (elapsed >= seconds)
            break;
    }
    held.Stop();
    const double elapsed = static_cast<double>(Now() - begin) / frequency.QuadPart;
    std::printf("\n");
    const long switches = s.switches.load(std::memory_order_acquire);

    const size_t recorded =
        std::min(s.recordFrames, static_cast<size_t>(switches) * static_cast<size_t>(bufferSize));
    const std::vector<long> roundTrips =
        options.loopback ? FindRoundTrips(s.recording.data(), recorded, static_cast<int>(width),
                                          s.impulseFirst, s.impulseSpacing, kImpulseThreshold)
                         : std::vector<long>();
    PrintFigures(s, switches, frequency.QuadPart, elapsed, roundTrips, inLatency, outLatency);

    if (!failure.empty())
        return Fail(kExitStreamFailed, failure, StreamHint(options.name));
    if (width != 0) {
        if (!wav.Write(static_cast<int>(width), static_cast<uint32_t>(rate), s.recording.data(),
                       recorded * width))
            return Fail(kExitWavFailed,
                        "cannot write the WAV file '" + Utf8(options.wavPath) + "' (error " +
                            std::to_string(wav.Error()) + ": " + Win32Text(wav.Error()) + ")",
                        "give --wav a path on a disk with room");
        Print("recording:      %s (%u frames of %u inputs, 16-bit)\n",
              Utf8(options.wavPath).c_str(), static_cast<unsigned>(recorded),
              static_cast<unsigned>(width));
    }
    return kExitOk;
}

}  // namespace probe
