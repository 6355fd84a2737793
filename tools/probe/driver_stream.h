#pragma once
// One stream through a driver that init accepted: what 'stream' and
// 'latency' share. The driver's channels, buffer sizes and rate are read
// once (DriverLayout); each StreamOnce creates the buffers of one size, plays
// a tone or impulses on every output, records every input, times
// bufferSwitch, and stops and disposes the buffers again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "output_file.h"
#include "plot.h"

namespace probe {

struct DriverLayout {
    long inputs = 0;
    long outputs = 0;
    long minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    double sampleRate = 0;
    // Per channel, inputs first: what createBuffers is asked for, and how
    // each channel's samples are laid out and named.
    std::vector<ASIOBufferInfo> buffers;
    std::vector<ASIOSampleType> types;
    std::vector<std::string> names;
};

// getChannels, getBufferSize, getSampleRate and every getChannelInfo. On
// failure the result is the exit code with its message printed; on success kExitOk.
int ReadLayout(IASIO* driver, const std::wstring& name, DriverLayout& layout);

// The channels' names as the failure messages give them: "IN 0", "IN 1".
std::string ChannelNames(const DriverLayout& layout, bool inputs);

// Impulses at least twice the reported round trip apart: an answer that
// comes back even twice as late as the driver says is still found as its
// own impulse's, not the next one's.
constexpr double kImpulseSpacingPerReported = 2.0;

struct StreamPlan {
    long bufferSize = 0;
    // How long the stream runs in real time, unless impulseCount says.
    double seconds = 0;
    // One frame at -6 dBFS on every output (an outputs-to-inputs cable)
    // instead of a tone: at least `impulseSpacing` frames apart, and, where
    // `spacingPerReported` is not 0, at least that many times the round trip
    // that getLatencies reports, so that an answer that late is still its
    // own impulse's. The first comes half a spacing in. With `impulseCount`
    // the stream ends once the last has had its spacing to come back (at most
    // twice that time plus two seconds: a driver slower than that has failed).
    bool impulses = false;
    size_t impulseSpacing = 0;
    double spacingPerReported = 0;
    size_t impulseCount = 0;
    // Printed before the live progress line's figures; with clearProgress
    // the line is blanked at the end instead of kept with its last state.
    std::string progressLabel;
    bool clearProgress = false;
};

struct StreamTake {
    long switches = 0;  // bufferSwitch calls
    double elapsedS = 0;
    int64_t ticksPerSecond = 0;
    // Performance-counter times of the timed calls' starts, and how long each took.
    std::vector<int64_t> switchTicks;
    std::vector<int64_t> callbackTicks;
    // Interleaved 16-bit samples of every input, `recordedFrames` frames.
    std::vector<int16_t> recording;
    size_t recordedFrames = 0;
    // getLatencies after createBuffers (what a host places its takes by) and
    // once more after stop (a driver may know better once it has streamed).
    long inputLatency = 0, outputLatency = 0;
    long inputLatencyAfter = 0, outputLatencyAfter = 0;
    long resyncs = 0, latencyChanges = 0;
    // The impulses played (spacing and count; count 0 for a run of `seconds`)
    // and the round trips in frames of those that came back, in playing order.
    size_t impulseSpacing = 0;
    size_t impulseCount = 0;
    std::vector<long> roundTrips;
    // Not empty when the stream broke off after start (stalled, reset asked).
    std::string failure;
};

// Streams once. The result is kExitOk once the stream has run (take.failure
// says whether it broke off), or the exit code of a failure before it ran,
// its message printed.
int StreamOnce(IASIO* driver, const DriverLayout& layout, const StreamPlan& plan,
               const std::wstring& name, StreamTake& take);

// No impulse came back through the cable at that buffer size: which outputs
// played them, which inputs were listened on. Returns kExitNoImpulse.
int FailNoImpulse(const DriverLayout& layout, long bufferSize);

// The --plot file, opened before the driver is created (nothing to do for
// an empty path), and the picture written into it once the run is over. On
// failure the result is kExitPlotFailed with its message printed.
int OpenPlotFile(OutputFile& file, const std::wstring& path);
int SavePlot(const Canvas& canvas, OutputFile& file, const char* what);

// The advice of a stream that failed.
std::string StreamHint(const std::wstring& name);

}  // namespace probe
