// An ASIO host for the PulseAudio rig (pulse_loopback.sh): it makes the
// registered driver through COM, as the other Wine hosts do, streams in
// WASAPI shared mode with an impulse on every output every half second, and
// prints what a host sees: the share of real time it was given, the
// intervals between its callbacks, and the round trip of the impulses that
// the null sink's monitor brings back, beside what getLatencies reports.
// What it does as a host is chosen on the command line, so that hosts that
// drive the driver differently can be told apart:
//   pulse_rig_host [--seconds N] [--size S] [--busy PERCENT]
//                  [--start main|sta|mta|nocom] [--no-pump]
//                  [--output-ready] [--sample-position] [--time-info]
//                  [--intervals K] [--wait MS] [--min-share PERCENT]
//                  [--count-frames] [--loopback-delay FRAMES]
// --start: which thread calls start and stop: the thread that made the
// driver (single-threaded apartment), or a thread of its own in a
// single-threaded apartment, in the multithreaded one, or without COM.
// --no-pump: the thread that made the driver sleeps while streaming instead
// of running its window messages. --busy: the callback spins for that share
// of the period. --intervals K: the first K callback intervals, as measured.
// --count-frames: every output frame carries its own number instead of the
// impulses, and the run fails when an input frame comes twice, out of order
// or torn (silence where capture came short is counted, not failed).
// --wait: the time between createBuffers and start. --min-share: the run
// fails when the host got less of real time than that. --loopback-delay:
// what the stack itself holds between the outputs and the inputs (the plain
// client measures it on the endpoints' clocks); the run fails when the
// lowest round trip of its impulses is not getLatencies' sum plus that,
// within two packets (the clocks' own scatter).
// Exit code 0 when the stream ran (and got the share asked for), 1 when not.
#include <windows.h>
#include <objbase.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "counting_frames.h"
#include "host/recording_host.h"
#include "rig_figures.h"

namespace {

enum class StartThread { Main, Sta, Mta, NoCom };

struct Options {
    int seconds = 5;
    long size = 512;
    int busyPercent = 0;
    double minShare = 0;  // percent of real time below which the run fails
    StartThread start = StartThread::Main;
    bool pump = true;
    bool outputReady = false;
    bool samplePosition = false;
    bool timeInfo = false;
    size_t intervals = 0;
    int waitMs = 0;
    bool countFrames = false;
    long loopbackDelay = -1;  // frames; judge the report when known
};

const char* StartName(StartThread t)
{
    switch (t) {
    case StartThread::Main:
        return "the thread that made the driver (STA)";
    case StartThread::Sta:
        return "a thread of its own (STA)";
    case StartThread::Mta:
        return "a thread of its own (MTA)";
    default:
        return "a thread of its own (no COM)";
    }
}

// What the callbacks touch: set up whole before start, read after stop.
struct HostState {
    Options options;
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[8] = {};
    std::vector<int16_t> capture;  // four inputs a frame
    size_t captureFrames = 0;
    std::vector<int64_t> stamps;
    int64_t busyTicks = 0;
    volatile LONG switches = 0;
    volatile LONG positionErrors = 0;  // getSamplePosition failed or did not move
    uint64_t lastPosition = 0;
    volatile LONG resetRequests = 0;
    volatile LONG latencyChanges = 0;
};
HostState g_host;

void OnSwitch(long index)
{
    HostState& h = g_host;
    const int64_t begin = rig::Now();
    const LONG n = h.switches;
    if (static_cast<size_t>(n) < h.stamps.size())
        h.stamps[static_cast<size_t>(n)] = begin;
    if (h.options.samplePosition) {
        ASIOSamples pos = {};
        ASIOTimeStamp stamp = {};
        if (h.driver->getSamplePosition(&pos, &stamp) != ASE_OK) {
            InterlockedIncrement(&h.positionErrors);
        } else {
            const uint64_t p = (static_cast<uint64_t>(pos.hi) << 32) | pos.lo;
            if (n > 0 && p <= h.lastPosition)
                InterlockedIncrement(&h.positionErrors);
            h.lastPosition = p;
        }
    }
    const size_t size = static_cast<size_t>(h.options.size);
    const uint64_t first = static_cast<uint64_t>(n) * size;
    for (size_t k = 0; k < size; ++k) {
        int16_t frame[4];
        if (h.options.countFrames) {
            CountingCapture(first + k, frame);
        } else {
            const int16_t v = rig::ImpulseAt(first + k) ? rig::kImpulseLevel : 0;
            frame[0] = frame[1] = frame[2] = frame[3] = v;
        }
        for (int j = 0; j < 4; ++j)
            static_cast<int16_t*>(h.infos[4 + j].buffers[index])[k] = frame[j];
    }
    if ((first + size) <= h.captureFrames)
        for (size_t k = 0; k < size; ++k)
            for (int i = 0; i < 4; ++i)
                h.capture[(first + k) * 4 + static_cast<size_t>(i)] =
                    static_cast<const int16_t*>(h.infos[i].buffers[index])[k];
    if (h.options.outputReady)
        h.driver->outputReady();
    if (h.busyTicks > 0)
        rig::SpinUntil(begin, h.busyTicks);
    InterlockedIncrement(&h.switches);
}

void OnBufferSwitch(long index, ASIOBool) { OnSwitch(index); }
ASIOTime* OnTimeInfo(ASIOTime* time, long index, ASIOBool)
{
    OnSwitch(index);
    return time;
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioLatenciesChanged ||
                       (value == kAsioSupportsTimeInfo && g_host.options.timeInfo)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        InterlockedIncrement(&g_host.resetRequests);
        return 1;
    case kAsioLatenciesChanged:
        InterlockedIncrement(&g_host.latencyChanges);
        return 1;
    case kAsioSupportsTimeInfo:
        return g_host.options.timeInfo ? 1 : 0;
    default:
        return 0;
    }
}
ASIOCallbacks g_callbacks = {OnBufferSwitch, OnRate, OnMessage, OnTimeInfo};

// The thread that starts and stops, when it is not the main one: it starts,
// waits for the word to stop, stops, and leaves its apartment.
struct Starter {
    StartThread kind;
    HANDLE started;
    HANDLE stopNow;
    ASIOError startResult;
    int64_t startedAt;
    int64_t stoppedAt;
};

DWORD WINAPI StarterThread(void* p)
{
    Starter& s = *static_cast<Starter*>(p);
    bool joined = false;
    if (s.kind == StartThread::Sta)
        joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    else if (s.kind == StartThread::Mta)
        joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    s.startedAt = rig::Now();
    s.startResult = g_host.driver->start();
    SetEvent(s.started);
    WaitForSingleObject(s.stopNow, INFINITE);
    g_host.driver->stop();
    s.stoppedAt = rig::Now();
    if (joined)
        CoUninitialize();
    return 0;
}

// Waits `ms` on the thread that made the driver, running its messages
// (the driver's window lives on it) unless told not to.
void WaitOnMain(DWORD ms, bool pump)
{
    if (!pump) {
        Sleep(ms);
        return;
    }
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

bool ParseOptions(int argc, wchar_t** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == L"--seconds" && hasValue)
            o.seconds = _wtoi(argv[++i]);
        else if (a == L"--size" && hasValue)
            o.size = _wtoi(argv[++i]);
        else if (a == L"--busy" && hasValue)
            o.busyPercent = _wtoi(argv[++i]);
        else if (a == L"--min-share" && hasValue)
            o.minShare = _wtof(argv[++i]);
        else if (a == L"--wait" && hasValue)
            o.waitMs = _wtoi(argv[++i]);
        else if (a == L"--intervals" && hasValue)
            o.intervals = static_cast<size_t>(_wtoi(argv[++i]));
        else if (a == L"--start" && hasValue) {
            const std::wstring v = argv[++i];
            if (v == L"main")
                o.start = StartThread::Main;
            else if (v == L"sta")
                o.start = StartThread::Sta;
            else if (v == L"mta")
                o.start = StartThread::Mta;
            else if (v == L"nocom")
                o.start = StartThread::NoCom;
            else
                return false;
        } else if (a == L"--loopback-delay" && hasValue)
            o.loopbackDelay = _wtoi(argv[++i]);
        else if (a == L"--count-frames")
            o.countFrames = true;
        else if (a == L"--no-pump")
            o.pump = false;
        else if (a == L"--output-ready")
            o.outputReady = true;
        else if (a == L"--sample-position")
            o.samplePosition = true;
        else if (a == L"--time-info")
            o.timeInfo = true;
        else
            return false;
    }
    return o.seconds > 0 && o.size > 0 && o.busyPercent >= 0 && o.busyPercent < 100;
}

// The cores the run may use (HOLBRIX_CORES from ./run: Wine reports the
// machine's); 0 when not said.
int RunCores()
{
    wchar_t text[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"HOLBRIX_CORES", text, 16);
    return length == 0 || length >= 16 ? 0 : _wtoi(text);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    HostState& h = g_host;
    if (!ParseOptions(argc, argv, h.options)) {
        std::printf("usage: pulse_rig_host [--seconds N] [--size S] [--busy PERCENT] "
                    "[--start main|sta|mta|nocom] [--no-pump] [--output-ready] [--sample-position] "
                    "[--time-info] [--intervals K] [--wait MS] [--min-share PERCENT] [--count-frames] "
                    "[--loopback-delay FRAMES]\n");
        return 2;
    }
    // A busy callback takes a core of its own: on fewer than three the
    // machine, not the driver, would decide the share of real time.
    if (h.options.busyPercent > 0 && RunCores() != 0 && RunCores() < 3) {
        std::printf("(%d cores: the callback is not made busy)\n", RunCores());
        h.options.busyPercent = 0;
    }
    const Options& o = h.options;
    const double periodMs = 1000.0 * static_cast<double>(o.size) / rig::kRate;
    std::printf("host: %d-bit, start and stop from %s%s, outputReady %s, getSamplePosition in the callback %s, "
                "%s, callback busy %d%% of the period; %ld frames for %d s\n",
                static_cast<int>(sizeof(void*) * 8), StartName(o.start),
                o.pump ? "" : ", the driver's thread not pumping messages", o.outputReady ? "called" : "not called",
                o.samplePosition ? "called" : "not called", o.timeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch",
                o.busyPercent, o.size, o.seconds);

    recording::ChooseBackEnd(L"1", L"0");  // WASAPI, shared mode
    const std::wstring logPath = recording::DriverFile(L"HolbrixASIO.log");
    const DWORD logStart = recording::RunLogStart(logPath);

    // Room for twice real time; nothing is allocated while streaming.
    h.captureFrames = static_cast<size_t>(o.seconds + 1) * 2 * 44100;
    h.capture.assign(h.captureFrames * 4, 0);
    h.stamps.assign(h.captureFrames / static_cast<size_t>(o.size) + 16, 0);
    h.busyTicks = rig::MsToTicks(periodMs * o.busyPercent / 100.0);

    CoInitialize(nullptr);
    IASIO* driver = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER, CLSID_HolbrixASIO,
                                        reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        std::printf("CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    h.driver = driver;
    int status = 0;
    if (driver->init(nullptr) != ASIOTrue) {
        char text[128] = {};
        driver->getErrorMessage(text);
        std::printf("init failed: %s\n", text);
        driver->Release();
        CoUninitialize();
        return 1;
    }
    for (int i = 0; i < 8; ++i)
        h.infos[i] = ASIOBufferInfo{i < 4 ? ASIOTrue : ASIOFalse, i % 4, {nullptr, nullptr}};
    if (driver->createBuffers(h.infos, 8, o.size, &g_callbacks) != ASE_OK) {
        std::printf("createBuffers of %ld frames failed\n", o.size);
        driver->Release();
        CoUninitialize();
        return 1;
    }
    long inBefore = 0, outBefore = 0;
    driver->getLatencies(&inBefore, &outBefore);
    if (o.waitMs > 0)
        WaitOnMain(static_cast<DWORD>(o.waitMs), o.pump);

    int64_t startedAt = 0, stoppedAt = 0;
    ASIOError started = ASE_OK;
    if (o.start == StartThread::Main) {
        startedAt = rig::Now();
        started = driver->start();
        if (started == ASE_OK)
            WaitOnMain(static_cast<DWORD>(o.seconds) * 1000, o.pump);
        driver->stop();
        stoppedAt = rig::Now();
    } else {
        Starter s = {o.start, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                     ASE_OK, 0, 0};
        HANDLE thread = CreateThread(nullptr, 0, StarterThread, &s, 0, nullptr);
        WaitForSingleObject(s.started, INFINITE);
        started = s.startResult;
        if (started == ASE_OK)
            WaitOnMain(static_cast<DWORD>(o.seconds) * 1000, o.pump);
        SetEvent(s.stopNow);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(s.started);
        CloseHandle(s.stopNow);
        startedAt = s.startedAt;
        stoppedAt = s.stoppedAt;
    }
    long inLatency = 0, outLatency = 0;
    driver->getLatencies(&inLatency, &outLatency);
    const LONG switches = h.switches;
    driver->disposeBuffers();
    driver->Release();
    CoUninitialize();

    std::printf("start: %ld\n", static_cast<long>(started));
    if (started != ASE_OK || switches < 3) {
        std::printf("the stream did not run (%ld bufferSwitch calls)\n", static_cast<long>(switches));
        return 1;
    }
    const double elapsedS = rig::TicksToMs(stoppedAt - startedAt) / 1000.0;
    const double share = static_cast<double>(switches) * static_cast<double>(o.size) / (elapsedS * rig::kRate);
    std::printf("share of real time: %.1f%% (%ld bufferSwitch calls x %ld frames in %.3f s; %.0f in real time)\n",
                100.0 * share, static_cast<long>(switches), o.size, elapsedS, elapsedS * rig::kRate / o.size);
    if (100.0 * share < o.minShare) {
        std::printf("FAILED: below %.1f%% of real time: the host did not get its periods\n", o.minShare);
        status = 1;
    }
    // The first two calls come from start itself, back to back.
    const size_t timed = std::min(static_cast<size_t>(switches), h.stamps.size());
    std::vector<int64_t> stamps(h.stamps.begin() + 2, h.stamps.begin() + static_cast<long>(timed));
    rig::PrintIntervals("bufferSwitch", rig::MeasureIntervals(stamps, stamps.size(), periodMs), periodMs);
    rig::PrintSharePerSecond(startedAt, h.stamps, std::vector<uint32_t>(timed, static_cast<uint32_t>(o.size)), timed,
                             o.seconds);
    if (o.intervals > 0) {
        std::printf("first intervals (ms):");
        for (size_t i = 1; i < stamps.size() && i <= o.intervals; ++i)
            std::printf(" %.1f", rig::TicksToMs(stamps[i] - stamps[i - 1]));
        std::printf("\n");
    }
    const size_t recorded = std::min(h.captureFrames, static_cast<size_t>(switches) * static_cast<size_t>(o.size));
    char reported[96];
    std::snprintf(reported, sizeof reported, "getLatencies input %ld + output %ld =", inLatency, outLatency);
    if (o.countFrames) {
        // Host frame q holds the number of the output frame it brings back.
        long long last = -1, lowest = LLONG_MAX, highest = LLONG_MIN;
        uint64_t captured = 0, silent = 0, stale = 0, repeated = 0, broken = 0;
        for (size_t q = 0; q < recorded; ++q) {
            const int16_t* frame = &h.capture[q * 4];
            if (frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) {
                silent += last >= 0 ? 1 : 0;
                continue;
            }
            const long long m = CaptureNumberOf(frame);
            if (m < 0) {
                ++broken;
                continue;
            }
            ++captured;
            stale += m < last ? 1 : 0;
            repeated += m == last ? 1 : 0;
            last = m > last ? m : last;
            const long long trip = static_cast<long long>(q) - m;
            lowest = trip < lowest ? trip : lowest;
            highest = trip > highest ? trip : highest;
        }
        std::printf("frames: %llu came back, round trip %lld..%lld frames, %s %ld; %llu silent after the first, "
                    "%llu stale, %llu repeated, %llu torn\n",
                    static_cast<unsigned long long>(captured), captured ? lowest : -1, captured ? highest : -1,
                    reported, inLatency + outLatency, static_cast<unsigned long long>(silent),
                    static_cast<unsigned long long>(stale), static_cast<unsigned long long>(repeated),
                    static_cast<unsigned long long>(broken));
        if (captured == 0 || stale != 0 || repeated != 0 || broken != 0) {
            std::printf("FAILED: %s\n",
                        captured == 0 ? "no frame came back" : "an input frame came twice, out of order or torn");
            status = 1;
        }
    } else {
        const std::vector<long> trips = rig::RoundTrips(h.capture, recorded, 4);
        rig::PrintRoundTrips(trips, inLatency + outLatency, reported);
        if (o.loopbackDelay >= 0) {
            // The loopback's delay and the streams' start offset (in
            // getLatencies) are each read from the stack's clocks, which
            // scatter by up to about 30 frames from run to run (the plain
            // client's medians: 201 to 256 frames over eleven runs): two
            // device packets either way. A report without the stack's delay
            // is 200 off, a pairing a period off 441.
            constexpr long kWithin = 88;
            // Judged by the lowest: the audio server running short mid-run
            // (a loaded machine) delays every later impulse, and the driver
            // cannot see it (see the README); a report that is off is off
            // for every impulse.
            const long expected = inLatency + outLatency + o.loopbackDelay;
            const long lowest = trips.empty() ? 0 : *std::min_element(trips.begin(), trips.end());
            const long highest = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
            const long off = lowest - expected;
            std::printf("against getLatencies plus the loopback's own %ld frames (%ld): %+ld frames, the lowest\n",
                        o.loopbackDelay, expected, off);
            if (highest - lowest > kWithin)
                std::printf("(the stack moved the round trip by %ld frames within the run)\n", highest - lowest);
            if (trips.empty() || std::abs(off) > kWithin) {
                std::printf("FAILED: %s\n", trips.empty() ? "no impulse came back"
                                                          : "the round trip is not what getLatencies says");
                status = 1;
            }
        }
    }
    if (inBefore != inLatency || outBefore != outLatency)
        std::printf("(before start getLatencies answered input %ld + output %ld; %ld latency-change messages)\n",
                    inBefore, outBefore, static_cast<long>(h.latencyChanges));
    if (o.samplePosition)
        std::printf("getSamplePosition: %ld calls that failed or did not advance\n",
                    static_cast<long>(h.positionErrors));
    if (h.resetRequests != 0) {
        std::printf("the driver asked for a reset %ld times\n", static_cast<long>(h.resetRequests));
        status = 1;
    }
    std::printf("driver log (this run):\n");
    for (const std::wstring& line : recording::RunLogLines(logPath, logStart))
        std::printf("  %ls\n", line.c_str());
    return status;
}
