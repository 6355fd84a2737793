#pragma once
// The probe's commands. Each returns the process's exit code (probe_exit.h).
#include <string>
#include <vector>

#include "asio/asio.h"
#include "output_file.h"

namespace probe {

constexpr const wchar_t* kDefaultDriver = L"ASIO Holbrix Driver";

int RunList();
int RunInfo(const std::wstring& name);
int RunPanel(const std::wstring& name);

struct StreamOptions {
    std::wstring name = kDefaultDriver;
    long seconds = 5;
    long bufferSize = 0;  // 0: the driver's preferred size
    bool loopback = false;
    std::wstring wavPath = L"HolbrixProbe-inputs.wav";
    std::wstring plotPath;  // empty: no plot
};
int RunStream(const StreamOptions& options);

// latency: for an interface whose outputs are cabled to its inputs, the
// round trip of impulses at each buffer size beside what getLatencies reports.
struct LatencyOptions {
    std::wstring name = kDefaultDriver;
    std::vector<long> sizes = {128, 256, 512, 1024};
    // At least this long per size; longer where twice the reported round
    // trip spaces the impulses wider.
    long seconds = 1;
    std::wstring plotPath;  // empty: no plot
};
struct LatencyRow {
    long bufferSize = 0;
    size_t impulses = 0;           // played
    std::vector<long> roundTrips;  // frames, of those that came back
    long minFrames = 0, medianFrames = 0, maxFrames = 0;
    long inputLatency = 0, outputLatency = 0;  // getLatencies after the size's stream
};
int RunLatency(const LatencyOptions& options);
// The measurement itself, on a driver that init accepted, drawn into
// `plotFile` when it is open (opened before the driver was created); the
// rows (when given) get what was measured. RunLatency's exit codes.
int MeasureLatencies(IASIO* driver, const LatencyOptions& options, OutputFile& plotFile,
                     std::vector<LatencyRow>* rows = nullptr);

}  // namespace probe
