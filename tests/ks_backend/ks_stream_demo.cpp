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
#include "com/class_factory.h"
#include "com/create_driver.h"
#include "device_sim/ks_device_sim.h"
#include "diagnostics/log.h"
#include "host/test_host.h"
#include "ks/audfilter.h"
#include "ks/discovery.h"
#include "test_env.h"

namespace {

constexpr DWORD kSeconds = 3;
constexpr ULONG kLoopbackDelay = 100;

int16_t StreamSample(long frame, long channel)
{
    return static_cast<int16_t>(((frame * 4 + channel) * 7 + 3) & 0x7fff);
}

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

        const FactoryTemplate entry = {&CLSID_HolbrixASIO, CreateDriver};
        CClassFactory* factory = new CClassFactory(&entry);
        factory->AddRef();
        void* out = nullptr;
        const HRESULT hr = factory->CreateInstance(nullptr, CLSID_HolbrixASIO, &out);
        factory->Release();
        std::printf("CreateInstance through the class factory: 0x%08lX\n",
                    static_cast<unsigned long>(hr));
        if (FAILED(hr) || out == nullptr)
            return 1;
        TestHost host(static_cast<IASIO*>(out));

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

        std::vector<int16_t> inputs;
        inputs.reserve(static_cast<size_t>(44100 * (kSeconds + 1) * 4));
        host.onSwitch = [&](long index, size_t number) {
            for (size_t j = 0; j < 4; ++j)
                for (long k = 0; k < size; ++k)
                    host.SetSample(4 + j, index, k,
                                   StreamSample(static_cast<long>(number) * size + k,
                                                static_cast<long>(j)));
            if (number < 2 || inputs.size() + 4 * size > inputs.capacity())
                return;
            for (long k = 0; k < size; ++k)
                for (size_t j = 0; j < 4; ++j)
                    inputs.push_back(host.Sample(j, index, k));
        };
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

        // Loopback: each input frame is a rendered frame one round trip later.
        // A thread held up by the machine shifts the round trip (frames found
        // the ring empty, or the device lost frames with no request to take
        // them): the check follows the new offset and counts each shift.
        const long frames = static_cast<long>(inputs.size() / 4);
        long lag = -1, checked = 0, other = 0, shifts = 0;
        for (long f = 0; f < frames; ++f) {
            const auto matches = [&](long l) {
                for (long c = 0; c < 4; ++c)
                    if (f < l || inputs[4 * f + c] != StreamSample(f - l, c))
                        return false;
                return true;
            };
            if (lag >= 0 && matches(lag)) {
                ++checked;
                continue;
            }
            long found = -1;
            for (long l = 0; l < 4000 && found < 0; ++l)
                if (matches(l))
                    found = l;
            if (found >= 0) {
                shifts += lag >= 0 ? 1 : 0;
                lag = found;
                ++checked;
            } else {
                ++other;  // silence before the first frame, or a half left as it was
            }
        }
        std::printf("loopback: %ld of %ld input frames bit-exact on 4 channels, round trip %ld frames "
                    "(%.1f ms; getLatencies says %ld + %ld), %ld shifts\n",
                    checked, frames, lag, 1000.0 * static_cast<double>(lag) / 44100.0, 441L, size,
                    shifts);
        if (checked < frames / 2)
            ++failures;
        const devsim::StreamStats played = sim.Stats(devsim::HolbrixPath(), 0);
        std::printf("device: %llu render packets played, %llu late\n",
                    static_cast<unsigned long long>(played.completed),
                    static_cast<unsigned long long>(played.lateRequests));
        host.Driver()->disposeBuffers();
        ReleaseKsDevice();
    }
    g_pLog = nullptr;
    log.Close();
    std::printf("log:\n");
    for (const std::wstring& line :
         testenv::SplitLines(testenv::ReadUtf16(folder.File(L"HolbrixASIO.log"))))
        std::printf("  %ls\n", line.c_str());
    return failures == 0 ? 0 : 1;
}
