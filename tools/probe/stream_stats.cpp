#include "stream_stats.h"

#include <algorithm>
#include <cstdlib>

namespace probe {

DurationFigures MeasureDurations(const std::vector<int64_t>& ticks, int64_t ticksPerSecond)
{
    DurationFigures figures;
    figures.count = ticks.size();
    if (ticks.empty() || ticksPerSecond <= 0)
        return figures;
    std::vector<int64_t> sorted = ticks;
    std::sort(sorted.begin(), sorted.end());
    const double msPerTick = 1000.0 / static_cast<double>(ticksPerSecond);
    double sum = 0;
    for (int64_t each : sorted)
        sum += static_cast<double>(each);
    figures.meanMs = sum / static_cast<double>(sorted.size()) * msPerTick;
    // The rank ceil(0.99 n), counted from 1, in whole numbers.
    const size_t rank = (sorted.size() * 99 + 99) / 100;
    figures.p99Ms = static_cast<double>(sorted[rank - 1]) * msPerTick;
    figures.maxMs = static_cast<double>(sorted.back()) * msPerTick;
    return figures;
}

PeriodFigures MeasurePeriods(const std::vector<int64_t>& switchTicks, int64_t ticksPerSecond,
                             double nominalPeriodMs)
{
    PeriodFigures figures;
    if (switchTicks.size() < 2 || ticksPerSecond <= 0)
        return figures;
    std::vector<int64_t> periods;
    periods.reserve(switchTicks.size() - 1);
    for (size_t i = 1; i < switchTicks.size(); ++i)
        periods.push_back(switchTicks[i] - switchTicks[i - 1]);
    figures.period = MeasureDurations(periods, ticksPerSecond);
    const double msPerTick = 1000.0 / static_cast<double>(ticksPerSecond);
    for (int64_t each : periods) {
        const double ms = static_cast<double>(each) * msPerTick;
        if (ms > 1.5 * nominalPeriodMs) {
            ++figures.gaps;
            figures.longestGapMs = std::max(figures.longestGapMs, ms);
        }
    }
    return figures;
}

std::vector<long> FindRoundTrips(const int16_t* capture, size_t frames, int channels, size_t first,
                                 size_t spacing, int threshold)
{
    std::vector<long> trips;
    if (capture == nullptr || channels <= 0 || spacing == 0)
        return trips;
    const size_t width = static_cast<size_t>(channels);
    for (size_t impulse = first; impulse < frames; impulse += spacing) {
        const size_t end = std::min(frames, impulse + spacing);
        for (size_t frame = impulse; frame < end; ++frame) {
            const int16_t* row = capture + frame * width;
            const bool heard = std::any_of(row, row + width, [threshold](int16_t sample) {
                return std::abs(static_cast<int>(sample)) >= threshold;
            });
            if (heard) {
                trips.push_back(static_cast<long>(frame - impulse));
                break;
            }
        }
    }
    return trips;
}

}  // namespace probe
