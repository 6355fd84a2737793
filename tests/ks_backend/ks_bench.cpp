// Not a test: what the Kernel Streaming back end does on the simulated device,
// as figures (./run bench).
//   ks period     real-time clock, bufferSize 128, under the load and the
//                 scheduling that ./run bench sets up (host/bench_load.h)
//   ks round trip an impulse through the loopback, against getLatencies
//   ks cycles     create-init-start-stop-release, handles and private bytes
//   ks busy host  a host that spins for 80% of each period in bufferSwitch, at
//                 128, 512 and 1024: its share of real time, its round trip,
//                 and the frames the device played as silence for want of data
//   ks latency    for 2, 3, 4, 8 and 16 requests in flight ("KSPackets") at
//                 128, 256, 512 and 1024: the round trip against getLatencies,
//                 and what a busy host (80%) costs the device
// ks_bench [period] [roundtrip] [cycles] [busy] [latency] runs those parts; all
// without arguments.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

#include "base/guids.h"
#include "device_sim/ks_device_sim.h"
#include "host/bench_load.h"
#include "host/busy_host.h"
#include "host/factory_driver.h"
#include "host/loopback_bench.h"
#include "host/process_figures.h"
#include "core/driver_object.h"
#include "core/stream_latency.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {


void Period(DWORD seconds)
{
    constexpr long kSize = 128;
    devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
    sim.SetLoopback(0);
    const BenchConditions conditions;
    TestHost host(CreateThroughFactory());
    LoopbackMeter meter(host, kSize);  // the same run checks what the inputs got
    if (!host.Driver()->init(nullptr) || host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, kSize) != ASE_OK ||
        host.Driver()->start() != ASE_OK) {
        std::printf("ks period: the driver did not start\n");
        return;
    }
    Sleep(seconds * 1000);
    host.Driver()->stop();
    const CCaptureQueue::Counts queue =
        static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double nominal = 1000.0 * kSize / 44100.0;
    std::vector<double> periods, deviations;
    for (size_t i = 3; i < host.SwitchCount(); ++i) {
        const double ms = static_cast<double>(host.Switch(i).time - host.Switch(i - 1).time) * 1000.0 /
                          static_cast<double>(frequency.QuadPart);
        periods.push_back(ms);
        deviations.push_back(std::fabs(ms - nominal));
    }
    std::sort(deviations.begin(), deviations.end());
    double mean = 0;
    for (double p : periods)
        mean += p;
    mean = periods.empty() ? 0 : mean / static_cast<double>(periods.size());
    const double p99 = deviations.empty() ? 0 : deviations[deviations.size() * 99 / 100];
    const devsim::StreamStats played = sim.Stats(devsim::HolbrixPath(), 0);
    std::printf("(%s)\n", conditions.Text().c_str());
    std::printf("(%zu bufferSwitch calls, nominal %.3f ms)\n", host.SwitchCount(), nominal);
    std::printf("ks period: mean %.3f ms, p99 deviation %.3f ms, late packets %llu in %lu s at "
                "bufferSize %ld%s\n",
                mean, p99, static_cast<unsigned long long>(played.lateRequests),
                static_cast<unsigned long>(seconds), kSize, conditions.FigureNote());
    PrintIntegrity("ks", meter.Figures(), queue.silenceFilled, queue.dropped);
    host.Driver()->disposeBuffers();
    ReleaseKsDevice();
}

void RoundTrip(long size)
{
    devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
    sim.SetLoopback(0);
    TestHost host(CreateThroughFactory());
    LoopbackMeter meter(host, size);
    if (!host.Driver()->init(nullptr) || host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK) {
        std::printf("ks round trip at %ld: the driver did not start\n", size);
        return;
    }
    long input = 0, output = 0;
    host.Driver()->getLatencies(&input, &output);
    uint64_t slips = 0;
    const std::vector<long long> trips = RoundTripOverStarts(host, meter, 20, &slips);
    PrintRoundTrip("ks", size, trips, 0, input, output, slips);
    host.Driver()->disposeBuffers();
    ReleaseKsDevice();
}

void Busy(long size, double share, DWORD seconds)
{
    devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
    sim.SetLoopback(0);
    sim.SetRecording(false);  // a minute's record is not wanted here
    TestHost host(CreateThroughFactory());
    LoopbackMeter meter(host, size);
    BusyHost busy(host, size, share);
    if (!host.Driver()->init(nullptr) || host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK) {
        std::printf("ks busy host at %ld: the driver did not start\n", size);
        return;
    }
    long input = 0, output = 0;
    host.Driver()->getLatencies(&input, &output);
    meter.Reset();
    const uint64_t starvedBefore = sim.Stats(devsim::HolbrixPath(), 0).starvedFrames;
    busy.Started();
    if (host.Driver()->start() != ASE_OK) {
        std::printf("ks busy host at %ld: the driver did not start\n", size);
        return;
    }
    // What the device plays before the first requests reach it (the pins run
    // before the threads do) is no loss of audio: counted apart.
    const uint64_t atStart =
        StarvedUntilStreaming(host, [&] { return sim.Stats(devsim::HolbrixPath(), 0).starvedFrames; }) -
        starvedBefore;
    Sleep(seconds * 1000);
    // The device's count before stop: the threads end before the pins do.
    const uint64_t starved = sim.Stats(devsim::HolbrixPath(), 0).starvedFrames - starvedBefore - atStart;
    busy.Stopped();
    host.Driver()->stop();
    PrintBusyHost("ks", size, share, busy, meter.Figures(), input, output, starved, atStart);
    PrintCushion("ks", size, static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats().lowestSpare,
                 kCaptureCushionFrames);
    host.Driver()->disposeBuffers();
    ReleaseKsDevice();
}

// "ks latency at S with N packets: round trip M frames (T ms), reported R;
// busy host: K starved frames, J late packets in T s"
void Latency(int packets, long size, DWORD seconds)
{
    WritePrivateProfileStringW(kConfigSection, kKeyKSPackets, std::to_wstring(packets).c_str(),
                               g_pSetting->Path().c_str());
    devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
    sim.SetLoopback(0);
    TestHost host(CreateThroughFactory());
    LoopbackMeter meter(host, size);
    if (!host.Driver()->init(nullptr) || host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK) {
        std::printf("ks latency at %ld with %d packets: the driver did not start\n", size, packets);
        return;
    }
    long input = 0, output = 0;
    host.Driver()->getLatencies(&input, &output);
    std::vector<long long> trips = RoundTripOverStarts(host, meter, 5);
    trips.erase(std::remove(trips.begin(), trips.end(), -1LL), trips.end());
    std::sort(trips.begin(), trips.end());
    const long long trip = trips.empty() ? -1 : trips[trips.size() / 2];

    BusyHost busy(host, size, 0.8);
    meter.Reset();
    const devsim::StreamStats before = sim.Stats(devsim::HolbrixPath(), 0);
    busy.Started();
    host.Driver()->start();
    Sleep(seconds * 1000);
    const devsim::StreamStats after = sim.Stats(devsim::HolbrixPath(), 0);
    busy.Stopped();
    host.Driver()->stop();
    std::printf("ks latency at %ld with %d packets: round trip %lld frames (%.1f ms), reported %ld; busy host: "
                "%llu starved frames, %llu late packets in %.0f s (%.1f%% of real time)\n",
                size, packets, trip, static_cast<double>(trip) * 1000.0 / 44100.0, input + output,
                static_cast<unsigned long long>(after.starvedFrames - before.starvedFrames),
                static_cast<unsigned long long>(after.lateRequests - before.lateRequests), busy.Seconds(),
                busy.ShareOfRealTime() * 100);
    PrintCushion("ks", size, static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats().lowestSpare,
                 kCaptureCushionFrames);
    host.Driver()->disposeBuffers();
    ReleaseKsDevice();
}

void Cycles(int count)
{
    devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::Fast);
    sim.SetRecording(false);  // what grows is then the driver's
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    DWORD handles0 = 0, handles1 = 0;
    SIZE_T bytes0 = 0;
    for (int i = 0; i < count; ++i) {
        if (i == 10) {  // after the first discovery and the runtime's own first-use allocations
            handles0 = OpenHandles();
            GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
            bytes0 = PrivateBytes(memory);
        }
        IASIO* driver = CreateThroughFactory();
        ASIOBufferInfo infos[8];
        for (int c = 0; c < 4; ++c) {
            infos[c] = ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}};
            infos[4 + c] = ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}};
        }
        ASIOCallbacks callbacks = {[](long, ASIOBool) {}, nullptr, nullptr, nullptr};
        driver->init(nullptr);
        driver->createBuffers(infos, 8, 128, &callbacks);
        driver->start();
        driver->stop();
        driver->disposeBuffers();
        driver->Release();
    }
    handles1 = OpenHandles();
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                         sizeof memory);
    std::printf("ks cycles: %d create-init-start-stop-release cycles, handles %lu -> %lu, private "
                "bytes %zu -> %zu\n",
                count, static_cast<unsigned long>(handles0), static_cast<unsigned long>(handles1),
                static_cast<size_t>(bytes0), static_cast<size_t>(PrivateBytes(memory)));
    ReleaseKsDevice();

    // What the platform itself keeps per window created and destroyed (each
    // driver object has its icon window): under Wine's X11 driver it grows.
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = L"HolbrixBenchWindow";
    RegisterClassW(&windowClass);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                         sizeof memory);
    const SIZE_T windows0 = PrivateBytes(memory);
    for (int i = 0; i < count; ++i)
        DestroyWindow(CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr));
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                         sizeof memory);
    std::printf("(the same number of bare windows created and destroyed: private bytes %zu -> %zu)\n",
                static_cast<size_t>(windows0), static_cast<size_t>(PrivateBytes(memory)));
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"--load") == 0)
        BenchLoadSpin();
    // ./run runs the period apart from the rest, under its own load and policy.
    const auto wants = [&](const wchar_t* part) {
        for (int i = 1; i < argc; ++i)
            if (std::wcscmp(argv[i], part) == 0)
                return true;
        return argc == 1;
    };
    const wchar_t* seconds = _wgetenv(L"HOLBRIX_BENCH_SECONDS");
    if (wants(L"period"))
        Period(seconds != nullptr ? static_cast<DWORD>(_wtoi(seconds)) : 60);
    if (wants(L"roundtrip")) {
        for (long size : {128L, 256L, 512L, 1024L})
            RoundTrip(size);
    }
    const wchar_t* cycles = _wgetenv(L"HOLBRIX_BENCH_CYCLES");
    if (wants(L"cycles"))
        Cycles(cycles != nullptr ? _wtoi(cycles) : 1000);
    if (wants(L"busy") || wants(L"latency"))
        std::printf("(%s)\n", BenchConditions().Text().c_str());
    if (wants(L"busy")) {
        for (long size : {128L, 512L, 1024L})
            Busy(size, 0.8, seconds != nullptr ? static_cast<DWORD>(_wtoi(seconds)) : 60);
    }
    if (wants(L"latency")) {
        testenv::TempFolder folder;
        g_pSetting->SetPath(folder.File(L"bench.ini"));
        // Ten seconds a pair unless told: twenty pairs.
        for (int packets : {2, 3, 4, 8, 16})
            for (long size : {128L, 256L, 512L, 1024L})
                Latency(packets, size, seconds != nullptr ? static_cast<DWORD>(_wtoi(seconds)) : 10);
        g_pSetting->SetPath(L"");
    }
    return 0;
}
