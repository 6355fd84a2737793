// stream: the driver plays a tone (or, with --loopback, impulses) on every
// output and the inputs are recorded, while the bufferSwitch calls are timed
// (driver_stream.h).
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "asio/asio.h"
#include "commands.h"
#include "driver_session.h"
#include "driver_stream.h"
#include "probe_exit.h"
#include "probe_text.h"
#include "stream_stats.h"
#include "wav_file.h"

namespace probe {

namespace {

void PrintFigures(const StreamTake& take, long bufferSize, double rate, bool loopback)
{
    const double nominalMs = 1000.0 * static_cast<double>(bufferSize) / rate;
    const PeriodFigures periods = MeasurePeriods(take.switchTicks, take.ticksPerSecond, nominalMs);
    const DurationFigures callback = MeasureDurations(take.callbackTicks, take.ticksPerSecond);
    Print("bufferSwitch:   %ld calls in %.2f s (%.1f per second; %.1f expected)\n", take.switches,
          take.elapsedS, static_cast<double>(take.switches) / take.elapsedS, rate / bufferSize);
    if (take.switchTicks.size() < static_cast<size_t>(take.switches))
        Print("                (the first %u calls were timed)\n",
              static_cast<unsigned>(take.switchTicks.size()));
    Print("period:         mean %.3f ms, p99 %.3f ms, max %.3f ms (nominal %.3f ms)\n",
          periods.period.meanMs, periods.period.p99Ms, periods.period.maxMs, nominalMs);
    Print("gaps > 1.5 periods: %u", static_cast<unsigned>(periods.gaps));
    if (periods.gaps != 0)
        Print(" (longest %.3f ms)", periods.longestGapMs);
    Print("\n");
    Print("inside callback: mean %.3f ms, p99 %.3f ms, max %.3f ms\n", callback.meanMs,
          callback.p99Ms, callback.maxMs);
    if (take.resyncs != 0 || take.latencyChanges != 0)
        Print("driver messages: %ld resync, %ld latency change\n", take.resyncs,
              take.latencyChanges);
    if (!loopback)
        return;
    const long reported = take.inputLatency + take.outputLatency;
    if (take.roundTrips.empty()) {
        Print("round trip:     no impulse came back (reported by getLatencies: %ld frames)\n",
              reported);
    } else {
        std::vector<long> sorted = take.roundTrips;
        std::sort(sorted.begin(), sorted.end());
        const long median = sorted[sorted.size() / 2];
        Print("round trip:     %ld frames (%.2f ms), min %ld, max %ld, %u impulses; getLatencies "
              "reports %ld + %ld = %ld frames (%.2f ms)\n",
              median, 1000.0 * median / rate, sorted.front(), sorted.back(),
              static_cast<unsigned>(sorted.size()), take.inputLatency, take.outputLatency, reported,
              1000.0 * reported / rate);
    }
    if (take.inputLatencyAfter != take.inputLatency || take.outputLatencyAfter != take.outputLatency)
        Print("                getLatencies after stop: %ld + %ld = %ld frames\n",
              take.inputLatencyAfter, take.outputLatencyAfter,
              take.inputLatencyAfter + take.outputLatencyAfter);
}

}  // namespace

int RunStream(const StreamOptions& options)
{
    WavFile wav;
    if (!wav.Open(options.wavPath))
        return Fail(kExitWavFailed,
                    "cannot create the WAV file '" + Utf8(options.wavPath) + "' (error " +
                        std::to_string(wav.Error()) + ": " + Win32Text(wav.Error()) + ")",
                    "give --wav a path in a folder you can write to");
    OutputFile plotFile;
    if (const int failed = OpenPlotFile(plotFile, options.plotPath))
        return failed;

    DriverSession session;
    if (const int failed = OpenDriver(session, options.name))
        return failed;
    IASIO* driver = session.Driver();
    const bool ready = session.Init();
    Print("init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    if (!ready)
        return ReportInitFailure(session, options.name);

    DriverLayout layout;
    if (const int failed = ReadLayout(driver, options.name, layout))
        return failed;
    const long bufferSize = options.bufferSize > 0 ? options.bufferSize : layout.preferredSize;
    if (bufferSize <= 0)
        return Fail(kExitStreamFailed, "the driver prefers no buffer size",
                    "give one with --buffer");

    StreamPlan plan;
    plan.bufferSize = bufferSize;
    plan.seconds = static_cast<double>(options.seconds);
    plan.impulses = options.loopback;
    plan.impulseSpacing = static_cast<size_t>(layout.sampleRate / 2);  // two impulses a second
    plan.spacingPerReported = kImpulseSpacingPerReported;
    Print("streaming:      %ld in, %ld out, %ld frames at %.0f Hz, %s for %ld s\n", layout.inputs,
          layout.outputs, bufferSize, layout.sampleRate,
          options.loopback ? "impulses (loopback)" : "440 Hz tone", options.seconds);
    StreamTake take;
    if (const int failed = StreamOnce(driver, layout, plan, options.name, take))
        return failed;
    PrintFigures(take, bufferSize, layout.sampleRate, options.loopback);

    // Drawn also when the stream broke off: where it stalled is what to see.
    const IntervalSeries series = Intervals(take.switchTicks, take.ticksPerSecond);
    if (plotFile.IsOpen() && !series.ms.empty()) {
        const double nominalMs = 1000.0 * static_cast<double>(bufferSize) / layout.sampleRate;
        const std::string what = Utf8(options.name) + ", " + std::to_string(bufferSize) +
                                 " frames at " + std::to_string(std::lround(layout.sampleRate)) +
                                 " Hz";
        const Canvas canvas = DrawIntervals(LayoutIntervals(series, nominalMs), series, nominalMs, what);
        if (const int failed = SavePlot(canvas, plotFile, "bufferSwitch intervals and their histogram"))
            return failed;
    }

    if (!take.failure.empty())
        return Fail(kExitStreamFailed, take.failure, StreamHint(options.name));
    const size_t width = static_cast<size_t>(layout.inputs);
    if (width != 0) {
        if (!wav.Write(static_cast<int>(width), static_cast<uint32_t>(layout.sampleRate),
                       take.recording.data(), take.recordedFrames * width))
            return Fail(kExitWavFailed,
                        "cannot write the WAV file '" + Utf8(options.wavPath) + "' (error " +
                            std::to_string(wav.Error()) + ": " + Win32Text(wav.Error()) + ")",
                        "give --wav a path on a disk with room");
        Print("recording:      %s (%u frames of %u inputs, 16-bit)\n",
              Utf8(options.wavPath).c_str(), static_cast<unsigned>(take.recordedFrames),
              static_cast<unsigned>(width));
    }
    if (options.loopback && take.roundTrips.empty())
        return FailNoImpulse(layout, bufferSize);
    if (plotFile.IsOpen() && series.ms.empty())
        return Fail(kExitPlotFailed, "too few bufferSwitch calls to plot their intervals",
                    StreamHint(options.name));
    return kExitOk;
}

}  // namespace probe
