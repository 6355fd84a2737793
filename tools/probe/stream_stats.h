#pragma once
// Figures of a stream run, computed after the stream has stopped from what
// the callback recorded: the bufferSwitch times, the time spent inside each
// call, and the round trip of impulses through a loopback cable.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace probe {

struct DurationFigures {
    size_t count = 0;
    double meanMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

struct PeriodFigures {
    DurationFigures period;  // between consecutive bufferSwitch calls
    size_t gaps = 0;         // periods longer than 1.5 nominal periods
    double longestGapMs = 0;
};

// Durations in counter ticks to milliseconds; the 99th percentile is the
// smallest value that at least 99 % of the durations do not exceed.
DurationFigures MeasureDurations(const std::vector<int64_t>& ticks, int64_t ticksPerSecond);
// Switch times (counter ticks, in call order) to periods and gaps.
PeriodFigures MeasurePeriods(const std::vector<int64_t>& switchTicks, int64_t ticksPerSecond,
                             double nominalPeriodMs);

// The probe plays one impulse every `spacing` frames, the first at frame
// `first`. For each impulse that fits in `frames` recorded frames, the round
// trip is the distance to the first recorded frame at or after it in which
// any channel reaches `threshold` in magnitude, searched up to the next
// impulse; impulses without an answer are left out.
std::vector<long> FindRoundTrips(const int16_t* capture, size_t frames, int channels, size_t first,
                                 size_t spacing, int threshold);

}  // namespace probe
