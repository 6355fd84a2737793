// latency: what a user checks a driver with. The interface's outputs are
// cabled to its inputs; at each buffer size the probe plays impulses through
// the cable (the stream routine of 'stream --loopback') and counts, as a host
// counts, from the frame an impulse is written to the frame it comes back
// in, beside what getLatencies reports for that size: a host places every
// recorded take by that report.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "commands.h"
#include "driver_session.h"
#include "driver_stream.h"
#include "probe_exit.h"
#include "probe_text.h"

namespace probe {

namespace {

constexpr size_t kImpulses = 20;

double Ms(long frames, double rate) { return 1000.0 * static_cast<double>(frames) / rate; }

void PrintHeader(const DriverLayout& layout)
{
    Print("latency:        %u impulses per buffer size on the outputs %s, heard on the inputs "
          "%s, %.0f Hz\n",
          static_cast<unsigned>(kImpulses), ChannelNames(layout, false).c_str(),
          ChannelNames(layout, true).c_str(), layout.sampleRate);
    Print("%-6s  %-23s   %-20s   %-27s   %s\n", "buffer", "measured, frames", "measured, ms",
          "reported by getLatencies", "median - reported");
    Print("%6s  %7s %7s %7s   %6s %6s %6s   %5s + %4s = %5s %6s   %6s %7s\n", "frames", "min",
          "median", "max", "min", "median", "max", "in", "out", "frames", "ms", "frames", "ms");
}

void PrintRow(const LatencyRow& row, double rate)
{
    const long reported = row.inputLatency + row.outputLatency;
    Print("%6ld  ", row.bufferSize);
    if (row.roundTrips.empty())
        Print("%-46s", "no impulse came back");
    else
        Print("%7ld %7ld %7ld   %6.2f %6.2f %6.2f", row.minFrames, row.medianFrames, row.maxFrames,
              Ms(row.minFrames, rate), Ms(row.medianFrames, rate), Ms(row.maxFrames, rate));
    Print("   %5ld + %4ld = %5ld %6.2f", row.inputLatency, row.outputLatency, reported,
          Ms(reported, rate));
    if (!row.roundTrips.empty())
        Print("   %+6ld %+7.2f", row.medianFrames - reported, Ms(row.medianFrames - reported, rate));
    if (!row.roundTrips.empty() && row.roundTrips.size() < row.impulses)
        Print("  (%u of %u back)", static_cast<unsigned>(row.roundTrips.size()),
              static_cast<unsigned>(row.impulses));
    Print("\n");
}

LatencyPoint PointOf(const LatencyRow& row, double rate)
{
    LatencyPoint point;
    point.bufferSize = row.bufferSize;
    point.measured = !row.roundTrips.empty();
    point.minMs = Ms(row.minFrames, rate);
    point.medianMs = Ms(row.medianFrames, rate);
    point.maxMs = Ms(row.maxFrames, rate);
    point.reportedMs = Ms(row.inputLatency + row.outputLatency, rate);
    point.differenceFrames = row.medianFrames - (row.inputLatency + row.outputLatency);
    return point;
}

}  // namespace

int MeasureLatencies(IASIO* driver, const LatencyOptions& options, OutputFile& plotFile,
                     std::vector<LatencyRow>* rows)
{
    DriverLayout layout;
    if (const int failed = ReadLayout(driver, options.name, layout))
        return failed;
    if (layout.inputs == 0 || layout.outputs == 0)
        return Fail(kExitStreamFailed,
                    "the driver has " + std::to_string(layout.inputs) + " inputs and " +
                        std::to_string(layout.outputs) + " outputs: a round trip needs both",
                    StreamHint(options.name));
    PrintHeader(layout);

    std::vector<LatencyRow> measured;
    std::vector<LatencyPoint> points;
    for (long size : options.sizes) {
        StreamPlan plan;
        plan.bufferSize = size;
        plan.impulses = true;
        plan.impulseCount = kImpulses;
        plan.impulseSpacing =
            static_cast<size_t>(static_cast<double>(options.seconds) * layout.sampleRate / kImpulses);
        plan.spacingPerReported = kImpulseSpacingPerReported;
        plan.progressLabel = std::to_string(size) + " frames";
        plan.clearProgress = true;  // the row takes its place
        StreamTake take;
        if (const int failed = StreamOnce(driver, layout, plan, options.name, take))
            return failed;
        if (!take.failure.empty())
            return Fail(kExitStreamFailed,
                        take.failure + " (at " + std::to_string(size) + " frames)",
                        StreamHint(options.name));
        LatencyRow row;
        row.bufferSize = size;
        row.impulses = take.impulseCount;
        row.roundTrips = take.roundTrips;
        row.inputLatency = take.inputLatencyAfter;
        row.outputLatency = take.outputLatencyAfter;
        if (!row.roundTrips.empty()) {
            std::vector<long> sorted = row.roundTrips;
            std::sort(sorted.begin(), sorted.end());
            row.minFrames = sorted.front();
            row.medianFrames = sorted[sorted.size() / 2];
            row.maxFrames = sorted.back();
        }
        PrintRow(row, layout.sampleRate);
        if (take.inputLatencyAfter != take.inputLatency || take.outputLatencyAfter != take.outputLatency)
            Print("       (getLatencies said %ld + %ld before start)\n", take.inputLatency,
                  take.outputLatency);
        measured.push_back(row);
        points.push_back(PointOf(row, layout.sampleRate));
        if (rows != nullptr)
            *rows = measured;
        // Nothing back at one size is a cable to mend before the next.
        if (row.roundTrips.empty())
            return FailNoImpulse(layout, size);
    }
    if (plotFile.IsOpen()) {
        // Drawn from the smallest size up, whatever order they were asked in.
        std::sort(points.begin(), points.end(), [](const LatencyPoint& a, const LatencyPoint& b) {
            return a.bufferSize < b.bufferSize;
        });
        const std::string what = Utf8(options.name) + ", " +
                                 std::to_string(std::lround(layout.sampleRate)) + " Hz";
        if (const int failed = SavePlot(DrawLatency(LayoutLatency(points), points, what), plotFile,
                                        "measured and reported round trip per buffer size"))
            return failed;
    }
    return kExitOk;
}

int RunLatency(const LatencyOptions& options)
{
    OutputFile plotFile;
    if (const int failed = OpenPlotFile(plotFile, options.plotPath))
        return failed;
    DriverSession session;
    if (const int failed = OpenDriver(session, options.name))
        return failed;
    const bool ready = session.Init();
    Print("init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    if (!ready)
        return ReportInitFailure(session, options.name);
    return MeasureLatencies(session.Driver(), options, plotFile);
}

}  // namespace probe
