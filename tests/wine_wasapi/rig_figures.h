#pragma once
// What the PulseAudio rig's two programs (the ASIO host and the plain WASAPI
// client) print the same way: the share of real time, the callback intervals,
// and the round trip of impulses looped back from the outputs to the inputs.
// Figures only: nothing here judges them.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace rig {

constexpr double kRate = 44100.0;
// One impulse every half second on every output, the first a quarter second
// in; a round trip up to half a second is found unambiguously.
constexpr uint64_t kImpulseSpacing = 22050;
constexpr uint64_t kImpulseFirst = 11025;
constexpr int16_t kImpulseLevel = 16384;    // -6 dBFS
constexpr int kImpulseThreshold = 8192;     // -12 dBFS

inline bool ImpulseAt(uint64_t frame)
{
    return frame >= kImpulseFirst && (frame - kImpulseFirst) % kImpulseSpacing == 0;
}

inline int64_t Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

inline double TicksToMs(int64_t ticks)
{
    static const double perMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1000.0;
    }();
    return static_cast<double>(ticks) / perMs;
}

inline int64_t MsToTicks(double ms)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(ms * static_cast<double>(f.QuadPart) / 1000.0);
}

// Spins (never sleeps) until `ticks` of the performance counter have passed
// since `from`: a host that computes for that long.
inline void SpinUntil(int64_t from, int64_t ticks)
{
    while (Now() - from < ticks) {
    }
}

struct Intervals {
    size_t count = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    size_t gaps = 0;  // intervals over 1.5 periods
};

// The intervals between the call times `stamps` (performance counter).
inline Intervals MeasureIntervals(const std::vector<int64_t>& stamps, size_t used, double periodMs)
{
    Intervals out;
    if (used < 2)
        return out;
    std::vector<double> ms;
    for (size_t i = 1; i < used; ++i)
        ms.push_back(TicksToMs(stamps[i] - stamps[i - 1]));
    for (double d : ms)
        out.gaps += d > 1.5 * periodMs ? 1 : 0;
    std::sort(ms.begin(), ms.end());
    out.count = ms.size();
    out.medianMs = ms[ms.size() / 2];
    out.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    out.maxMs = ms.back();
    return out;
}

// Round trips in frames: for every impulse, where it first comes back on any
// of the `channels` inputs of `capture` (interleaved), within one spacing.
inline std::vector<long> RoundTrips(const std::vector<int16_t>& capture, size_t frames, int channels)
{
    std::vector<long> trips;
    const size_t width = static_cast<size_t>(channels);
    for (uint64_t impulse = kImpulseFirst; impulse < frames; impulse += kImpulseSpacing) {
        const uint64_t end = std::min<uint64_t>(frames, impulse + kImpulseSpacing);
        for (uint64_t f = impulse; f < end; ++f) {
            bool heard = false;
            for (size_t c = 0; c < width; ++c)
                heard = heard || std::abs(static_cast<int>(capture[f * width + c])) >= kImpulseThreshold;
            if (heard) {
                trips.push_back(static_cast<long>(f - impulse));
                break;
            }
        }
    }
    return trips;
}

// The share of real time in each whole second from `begin`: `frames[i]`
// frames were delivered at performance counter `stamps[i]`.
inline void PrintSharePerSecond(int64_t begin, const std::vector<int64_t>& stamps, const std::vector<uint32_t>& frames,
                                size_t used, int seconds)
{
    std::vector<double> perSecond(static_cast<size_t>(seconds), 0.0);
    for (size_t i = 0; i < used; ++i) {
        const double at = TicksToMs(stamps[i] - begin) / 1000.0;
        if (at >= 0 && at < seconds)
            perSecond[static_cast<size_t>(at)] += frames[i];
    }
    std::printf("share of real time per second:");
    for (double f : perSecond)
        std::printf(" %.0f%%", 100.0 * f / kRate);
    std::printf("\n");
}

inline void PrintIntervals(const char* what, const Intervals& in, double periodMs)
{
    std::printf("%s intervals: median %.2f ms, p99 %.2f ms, max %.2f ms (period %.2f ms); "
                "gaps > 1.5 periods: %zu of %zu\n",
                what, in.medianMs, in.p99Ms, in.maxMs, periodMs, in.gaps, in.count);
}

inline void PrintRoundTrips(const std::vector<long>& trips, long reported, const char* reportedWhat)
{
    if (trips.empty()) {
        std::printf("round trip: no impulse came back (%s %ld frames)\n", reportedWhat, reported);
        return;
    }
    const auto range = std::minmax_element(trips.begin(), trips.end());
    std::printf("round trip: %ld..%ld frames over %zu impulses (", *range.first, *range.second, trips.size());
    for (size_t i = 0; i < trips.size(); ++i)
        std::printf("%s%ld", i == 0 ? "" : " ", trips[i]);
    std::printf("); %s %ld frames\n", reportedWhat, reported);
}

}  // namespace rig
