#pragma once
// A host whose session computes for most of each period, as a heavy DAW
// session does (load meters read 70-90%): after its own work in bufferSwitch
// it spins on the performance counter until the given share of the period
// has passed since the call came. Beside a LoopbackMeter it gives the figures
// of the benches' "busy host" lines: the share of real time the host got, the
// round trips it counted, and what the device starved.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>

#include "host/loopback_bench.h"
#include "host/test_host.h"

class BusyHost {
public:
    // Wraps the host's onSwitch (set it, a LoopbackMeter for instance, first).
    BusyHost(TestHost& host, long size, double share) : m_host(host), m_size(size)
    {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        m_spinTicks = static_cast<LONGLONG>(share * static_cast<double>(size) / 44100.0 *
                                            static_cast<double>(frequency.QuadPart));
        m_ticksPerSecond = static_cast<double>(frequency.QuadPart);
        std::function<void(long, size_t)> inner = host.onSwitch;
        host.onSwitch = [this, inner](long index, size_t number) {
            LARGE_INTEGER came;
            QueryPerformanceCounter(&came);
            if (inner)
                inner(index, number);
            if (number < 2)
                return;  // start's own two calls, on start's thread
            LARGE_INTEGER now;
            do
                QueryPerformanceCounter(&now);
            while (now.QuadPart - came.QuadPart < m_spinTicks);
        };
    }

    // Around the run: the share of real time is the host's calls after
    // start's two against the periods that passed from Started to Stopped.
    void Started() { QueryPerformanceCounter(&m_start); }
    void Stopped() { QueryPerformanceCounter(&m_stop); }
    double Seconds() const { return static_cast<double>(m_stop.QuadPart - m_start.QuadPart) / m_ticksPerSecond; }
    double ShareOfRealTime() const
    {
        const size_t calls = m_host.SwitchCount() > 2 ? m_host.SwitchCount() - 2 : 0;
        const double periods = Seconds() * 44100.0 / static_cast<double>(m_size);
        return periods > 0 ? static_cast<double>(calls) / periods : 0;
    }

private:
    TestHost& m_host;
    long m_size;
    LONGLONG m_spinTicks = 0;
    double m_ticksPerSecond = 1;
    LARGE_INTEGER m_start = {}, m_stop = {};
};

// "<what> busy host at S (P% of each period): R% of real time, round trip M
// frames (min..max), reported I + O, K starved frames in T s"
// The device's starved frames until the run streams: read once the host has
// had ten calls (start's two, and those that fill the device's first queue,
// which goes out whole), or after two seconds when they do not come.
template <class Starved>
uint64_t StarvedUntilStreaming(const TestHost& host, Starved starved)
{
    const ULONGLONG end = GetTickCount64() + 2000;
    while (host.SwitchCount() < 10 && GetTickCount64() < end)
        Sleep(1);
    return starved();
}

// starvedAtStart: what the device played as silence before the run's first
// requests reached it, told apart from starvation while streaming.
inline void PrintBusyHost(const char* what, long size, double share, const BusyHost& busy,
                          const LoopbackFigures& f, long input, long output, uint64_t starved,
                          uint64_t starvedAtStart = 0)
{
    char start[64] = "";
    if (starvedAtStart != 0)
        std::snprintf(start, sizeof start, " (and %llu before the first request)",
                      static_cast<unsigned long long>(starvedAtStart));
    if (!f.Came()) {
        std::printf("%s busy host at %ld (%.0f%% of each period): %.1f%% of real time, nothing came back, "
                    "reported %ld, %llu starved frames in %.0f s%s\n",
                    what, size, share * 100, busy.ShareOfRealTime() * 100, input + output,
                    static_cast<unsigned long long>(starved), busy.Seconds(), start);
        return;
    }
    std::printf("%s busy host at %ld (%.0f%% of each period): %.1f%% of real time, round trip %lld frames "
                "(%lld..%lld), reported %ld, %llu starved frames in %.0f s%s\n",
                what, size, share * 100, busy.ShareOfRealTime() * 100, f.MedianTrip(), f.lowest, f.highest,
                input + output, static_cast<unsigned long long>(starved), busy.Seconds(), start);
}

// How much of the capture cushion a run never needed: the capture side's
// lateness against the render side's fills, measured.
inline void PrintCushion(const char* what, long size, int32_t lowestSpare, uint32_t cushion)
{
    if (lowestSpare == INT32_MAX) {
        std::printf("%s capture cushion at %ld: no captured frame was taken\n", what, size);
        return;
    }
    std::printf("%s capture cushion at %ld: %u frames, the fewest to spare %d (used at most %d)\n", what, size,
                cushion, static_cast<int>(lowestSpare), static_cast<int>(cushion) - static_cast<int>(lowestSpare));
}
