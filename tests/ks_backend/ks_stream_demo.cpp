// Not a test: streams a few seconds through the Kernel Streaming back end on
// the simulated device (real-time clock, loopback), the driver made by the
// class factory as a host makes it, and prints what a user wants to see.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/guids.h"
#include "device_sim/ks_device_sim.h"
#include "host/factory_driver.h"
#include "diagnostics/log.h"
#include "core/driver_object.h"
#include "host/loopback_bench.h"
#include "host/test_host.h"
#include "ks/audfilter.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

constexpr DWORD kSeconds = 3;
constexpr ULONG kLoopbackDelay = 100;

}  // namespace

int main()
{
    testenv::TempFolder folder;
    CLog log;
    log.Open(folder.File(L"HolbrixASIO.log").c_str());
    g_pLog = &log;

    int failures = 0;
    {
        devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
        sim.SetLoopback(kLoopbackDelay);

        HRESULT hr = E_FAIL;
        IASIO* out = CreateThroughFactory(&hr);
        std::printf("CreateInstance through the class factory: 0x%08lX\n",
                    static_cast<unsigned long>(hr));
        if (FAILED(hr) || out == nullptr)
            return 1;
        TestHost host(out);

        const ASIOBool ready = host.Driver()->init(nullptr);
        std::printf("init: %s\n", ready ? "ASIOTrue" : "ASIOFalse");
        if (!ready)
            return 1;
        std::printf("render filter:  %ls\n", g_pRenderFilter->DevicePath());
        std::printf("capture filter: %ls\n", g_pCaptureFilter->DevicePath());
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        host.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        const long size = preferred;
        std::printf("buffer size: %ld (from %ld to %ld, granularity %ld)\n", size, minSize, maxSize,
                    granularity);

        // Every output frame carries its number: every input frame says
        // which one it is and how far behind it came.
        LoopbackMeter meter(host, size);
        if (host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size) != ASE_OK ||
            host.Driver()->start() != ASE_OK) {
            std::printf("createBuffers or start failed\n");
            return 1;
        }
        std::printf("streaming %lu s on the simulated device (real-time clock, loopback %lu frames)\n",
                    static_cast<unsigned long>(kSeconds), static_cast<unsigned long>(kLoopbackDelay));
        Sleep(kSeconds * 1000);
        host.Driver()->stop();

        // Periods between the render thread's calls.
        const size_t switches = host.SwitchCount();
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        std::vector<double> periods;
        for (size_t i = 3; i < switches; ++i)
            periods.push_back(static_cast<double>(host.Switch(i).time - host.Switch(i - 1).time) *
                              1000.0 / static_cast<double>(frequency.QuadPart));
        std::sort(periods.begin(), periods.end());
        double mean = 0;
        for (double p : periods)
            mean += p;
        mean = periods.empty() ? 0 : mean / static_cast<double>(periods.size());
        const double p99 = periods.empty() ? 0 : periods[periods.size() * 99 / 100];
        std::printf("bufferSwitch: %zu calls, period mean %.3f ms (expected %.3f), p99 %.3f ms, max %.3f ms\n",
                    switches, mean, 1000.0 * static_cast<double>(size) / 44100.0, p99,
                    periods.empty() ? 0 : periods.back());

        // Loopback: the round trip as a host counts it, beside what the
        // driver tells it, and what the inputs got.
        long input = 0, output = 0;
        host.Driver()->getLatencies(&input, &output);
        const LoopbackFigures& f = meter.Figures();
        const CCaptureQueue::Counts queue =
            static_cast<CGrenlowDriver*>(host.Driver())->CaptureQueue().Stats();
        if (f.Came())
            std::printf("round trip: measured %lld frames (%.1f ms) once the device's own %lu are taken off, "
                        "getLatencies says %ld (input %ld + output %ld)%s\n",
                        f.lowest - static_cast<long long>(kLoopbackDelay),
                        1000.0 * static_cast<double>(f.lowest - static_cast<long long>(kLoopbackDelay)) / 44100.0,
                        static_cast<unsigned long>(kLoopbackDelay), input + output, input, output,
                        f.highest != f.lowest ? "; the inputs slipped during the run" : "");
        else
            std::printf("round trip: nothing came back\n");
        PrintIntegrity("ks", f, queue.silenceFilled, queue.dropped);
        if (!f.Came() || f.stale != 0 || f.repeated != 0 || f.broken != 0)
            ++failures;
        const devsim::StreamStats played = sim.Stats(devsim::HolbrixPath(), 0);
        std::printf("device: %llu render packets played, %llu late\n",
                    static_cast<unsigned long long>(played.completed),
                    static_cast<unsigned long long>(played.lateRequests));
        host.Driver()->disposeBuffers();
        ReleaseKsDevice();
    }
    // What the requests in flight ("KSPackets") cost in latency: the round
    // trip at 128 frames with sixteen, the default, and with four.
    g_pSetting->SetPath(folder.File(L"HolbrixASIO.ini"));
    for (int packets : {16, 4}) {
        WritePrivateProfileStringW(kConfigSection, kKeyKSPackets, std::to_wstring(packets).c_str(),
                                   g_pSetting->Path().c_str());
        devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
        sim.SetLoopback(kLoopbackDelay);
        TestHost host(CreateThroughFactory());
        LoopbackMeter meter(host, 128);
        if (!host.Driver()->init(nullptr) || host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, 128) != ASE_OK) {
            ++failures;
            break;
        }
        long input = 0, output = 0;
        host.Driver()->getLatencies(&input, &output);
        std::vector<long long> trips = RoundTripOverStarts(host, meter, 3);
        trips.erase(std::remove(trips.begin(), trips.end(), -1LL), trips.end());
        std::sort(trips.begin(), trips.end());
        if (trips.empty()) {
            std::printf("round trip at 128 with %d packets in flight: nothing came back\n", packets);
            ++failures;
        } else {
            const long long trip = trips[trips.size() / 2] - static_cast<long long>(kLoopbackDelay);
            std::printf("round trip at 128 with %d packets in flight: measured %lld frames (%.1f ms), "
                        "getLatencies says %ld\n",
                        packets, trip, 1000.0 * static_cast<double>(trip) / 44100.0, input + output);
        }
        host.Driver()->disposeBuffers();
        ReleaseKsDevice();
    }
    g_pSetting->SetPath(L"");

    g_pLog = nullptr;
    log.Close();
    std::printf("log:\n");
    for (const std::wstring& line :
         testenv::SplitLines(testenv::ReadUtf16(folder.File(L"HolbrixASIO.log"))))
        std::printf("  %ls\n", line.c_str());
    return failures == 0 ? 0 : 1;
}
