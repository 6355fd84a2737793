// Figures of the WASAPI back end on the simulated system (./run bench):
// event periods with their jitter and missed events on the real-time clock,
// the round trip from an output to the same samples in the inputs against
// what getLatencies reports, and what many create-to-release cycles leave.
// A busy host (busy) spins for 80% of each period in bufferSwitch, shared
// mode at 512 and 1024, exclusive at 192 and 512: its share of real time,
// its round trip, and the frames the render endpoint played as silence.
// wasapi_bench [period] [roundtrip] [cycles] [busy] runs those parts; all
// without arguments. The periods are taken under the load and the scheduling that
// ./run bench sets up (host/bench_load.h).
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/driver_object.h"
#include "core/stream_latency.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/bench_load.h"
#include "host/busy_host.h"
#include "host/test_host.h"
#include "host/loopback_bench.h"
#include "host/process_counts.h"
#include "settings/setting.h"
#include "test_env.h"
#include "wasapi_backend/grenlow_wasapi.h"

using namespace devsim;

namespace {

CGrenlowWASAPI* Create()
{
    HRESULT hr = S_OK;
    auto* driver = static_cast<CGrenlowWASAPI*>(CreateGrenlowWASAPI(nullptr, &hr));
    driver->NonDelegatingAddRef();
    return driver;
}

void SetMode(int mode)
{
    WritePrivateProfileStringW(L"Config", L"WASAPIMode", mode == 0 ? L"0" : L"1",
                               g_pSetting->Path().c_str());
}

const char* ModeName(int mode) { return mode == 0 ? "shared" : "exclusive"; }

void Period(int mode, long size, DWORD seconds, const char* note)
{
    SetMode(mode);
    WasapiDeviceSim sim(TypicalEndpoints(), Clock::RealTime);
    sim.SetLoopback(0);
    LoopbackFigures loopback;
    uint64_t dropped = 0, silenceFilled = 0;
    {
        TestHost host(Create());
        LoopbackMeter meter(host, size);  // the same run checks what the inputs got
        if (host.Driver()->init(nullptr) != ASIOTrue ||
            host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK ||
            host.Driver()->start() != ASE_OK) {
            std::printf("wasapi %s period: no stream\n", ModeName(mode));
            return;
        }
        Sleep(seconds * 1000);
        host.Driver()->stop();
        loopback = meter.Figures();
        const CCaptureQueue::Counts q = static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats();
        dropped = q.dropped;
        silenceFilled = q.silenceFilled;
    }
    const EndpointStats stats = sim.Stats(eRender);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> intervals;
    for (size_t i = 1; i < stats.eventTimes.size(); ++i)
        intervals.push_back(static_cast<double>(stats.eventTimes[i] - stats.eventTimes[i - 1]) * 1000.0 /
                            static_cast<double>(frequency.QuadPart));
    if (intervals.empty())
        return;
    double mean = 0;
    for (double v : intervals)
        mean += v;
    mean /= static_cast<double>(intervals.size());
    std::vector<double> deviation;
    for (double v : intervals)
        deviation.push_back(std::fabs(v - mean));
    std::sort(deviation.begin(), deviation.end());
    const double p99 = deviation[deviation.size() * 99 / 100];
    std::printf("wasapi %s period: mean %.3f ms, p99 deviation %.3f ms, missed events %llu in %lu s at bufferSize %ld%s\n",
                ModeName(mode), mean, p99, static_cast<unsigned long long>(stats.missedEvents),
                static_cast<unsigned long>(seconds), size, note);
    PrintIntegrity(mode == 0 ? "wasapi shared" : "wasapi exclusive", loopback, silenceFilled, dropped);
}

void RoundTrip(int mode, long size)
{
    SetMode(mode);
    WasapiDeviceSim sim(TypicalEndpoints(), Clock::RealTime);
    sim.SetLoopback(0);
    TestHost host(Create());
    LoopbackMeter meter(host, size);
    if (host.Driver()->init(nullptr) != ASIOTrue ||
        host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK) {
        std::printf("wasapi %s round trip at %ld: no stream\n", ModeName(mode), size);
        return;
    }
    uint64_t slips = 0;
    const std::vector<long long> trips = RoundTripOverStarts(host, meter, 20, &slips);
    long input = 0, output = 0;  // as the endpoints' buffers turned out
    host.Driver()->getLatencies(&input, &output);
    PrintRoundTrip(mode == 0 ? "wasapi shared" : "wasapi exclusive", size, trips, 0, input, output, slips);
}

void Busy(int mode, long size, double share, DWORD seconds)
{
    SetMode(mode);
    WasapiDeviceSim sim(TypicalEndpoints(), Clock::RealTime);
    sim.SetLoopback(0);
    TestHost host(Create());
    LoopbackMeter meter(host, size);
    BusyHost busy(host, size, share);
    const char* what = mode == 0 ? "wasapi shared" : "wasapi exclusive";
    if (host.Driver()->init(nullptr) != ASIOTrue ||
        host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK) {
        std::printf("%s busy host at %ld: no stream\n", what, size);
        return;
    }
    meter.Reset();
    const EndpointStats before = sim.Stats(eRender);
    busy.Started();
    if (host.Driver()->start() != ASE_OK) {
        std::printf("%s busy host at %ld: no stream\n", what, size);
        return;
    }
    // What the endpoint plays before the first frames reach it is no loss
    // of audio: counted apart.
    const uint64_t atStart =
        StarvedUntilStreaming(host, [&] { return sim.Stats(eRender).starvedFrames; }) - before.starvedFrames;
    Sleep(seconds * 1000);
    const EndpointStats after = sim.Stats(eRender);
    busy.Stopped();
    host.Driver()->stop();
    long input = 0, output = 0;  // as the endpoints' buffers turned out
    host.Driver()->getLatencies(&input, &output);
    PrintBusyHost(what, size, share, busy, meter.Figures(), input, output,
                  after.starvedFrames - before.starvedFrames - atStart, atStart);
    PrintCushion(what, size, static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats().lowestSpare,
                 mode == 0 ? kSharedCaptureCushionFrames : kExclusiveCaptureCushionFrames);
}

struct Usage {
    size_t handles = 0;
    unsigned long long privateBytes = 0;
};

// Wine reports no private bytes (0): the process's data size from the
// kernel stands in for them.
Usage Now()
{
    Usage u;
    u.handles = hostcount::Handles();
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters) &&
        counters.PrivateUsage != 0) {
        u.privateBytes = counters.PrivateUsage;
        return u;
    }
    HANDLE status = CreateFileW(L"Z:\\proc\\self\\status", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (status != INVALID_HANDLE_VALUE) {
        char text[8192] = {};
        DWORD got = 0;
        ReadFile(status, text, sizeof text - 1, &got, nullptr);
        CloseHandle(status);
        const char* data = std::strstr(text, "VmData:");
        if (data != nullptr)
            u.privateBytes = std::strtoull(data + 7, nullptr, 10) * 1024;
    }
    return u;
}

void Cycles(int count)
{
    SetMode(1);
    WasapiDeviceSim sim(TypicalEndpoints(), Clock::Fast);
    auto cycle = [] {
        CGrenlowWASAPI* d = Create();
        d->init(nullptr);
        d->start();
        d->stop();
        d->NonDelegatingRelease();
    };
    for (int i = 0; i < 20; ++i)  // first-use costs (COM, the scheduler module, the log)
        cycle();
    const Usage before = Now();
    for (int i = 0; i < count; ++i)
        cycle();
    const Usage after = Now();
    std::printf("wasapi cycles: %d create-init-start-stop-release cycles, handles %llu -> %llu, private bytes %llu -> %llu (simulated objects left %d)\n",
                count, static_cast<unsigned long long>(before.handles),
                static_cast<unsigned long long>(after.handles), before.privateBytes, after.privateBytes,
                sim.LiveObjects());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--load") == 0)
        BenchLoadSpin();
    // ./run runs the periods apart from the rest, under their own load and policy.
    const auto wants = [&](const char* part) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0)
                return true;
        return argc == 1;
    };
    testenv::TempFolder folder;
    CLog log;
    log.Open(folder.File(L"bench.log").c_str());
    g_pLog = &log;
    g_pSetting->SetPath(folder.File(L"bench.ini"));
    CoInitialize(nullptr);
    if (wants("period")) {
        const BenchConditions conditions;
        std::printf("(%s)\n", conditions.Text().c_str());
        // Long enough for the capture integrity figures as well.
        const char* seconds = std::getenv("HOLBRIX_BENCH_SECONDS");
        const DWORD length = seconds != nullptr ? static_cast<DWORD>(std::atoi(seconds)) : 60;
        Period(1, 192, length, conditions.FigureNote());
        Period(0, 192, length, conditions.FigureNote());
    }
    if (wants("roundtrip")) {
        RoundTrip(1, 192);
        RoundTrip(1, 512);
        RoundTrip(0, 512);
    }
    if (wants("cycles"))
        Cycles(1000);
    if (wants("busy")) {
        std::printf("(%s)\n", BenchConditions().Text().c_str());
        const char* seconds = std::getenv("HOLBRIX_BENCH_SECONDS");
        const DWORD length = seconds != nullptr ? static_cast<DWORD>(std::atoi(seconds)) : 60;
        Busy(0, 512, 0.8, length);
        Busy(0, 1024, 0.8, length);
        Busy(1, 192, 0.8, length);
        Busy(1, 512, 0.8, length);
    }
    CoUninitialize();
    g_pLog = nullptr;
    return 0;
}
