#pragma once
// The host side the Wine host programs share: one recording of what
// bufferSwitch saw and the outputs it wrote, the driver's files in the
// user's data folder, this run's log lines, and the sample files that Wine's
// ALSA file devices read and write. These hosts link no test library of
// the driver: only this and the ASIO types.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "asio/asio.h"

namespace recording {

constexpr size_t kMaxSwitches = 1 << 16;
constexpr uint32_t kRate = 44100;

// What stream frame `frame` plays on the four outputs.
using OutputSignal = void (*)(uint64_t frame, int16_t samples[4]);

// What the host's callback sees. The render thread writes; the host's own
// thread reads `switches` and `numbered` while it streams, the rest after stop.
struct Recording {
    long size = 0;
    ASIOBufferInfo infos[8] = {};          // the four inputs, then the four outputs
    std::vector<int16_t> inputs;           // 4 samples a frame, from switch `firstRecorded` on
    std::vector<long> switchIndex;         // the half each switch was handed, -1 before
    std::vector<LONGLONG> switchTime;      // its performance counter at entry
    volatile LONG switches = 0;
    volatile LONG numbered = 0;            // 1 once an input frame named a frame number
    LONG firstRecorded = 0;
    OutputSignal signal = nullptr;
    double busyShare = 0;  // of each period the callback spins for, after its work
};

// The one recording the callbacks write to.
Recording& Host();

// Before the first createBuffers: room for `inputFrames` input frames,
// recorded from switch `firstRecorded` on (the earlier halves hold nothing
// captured yet), the outputs played from `signal` (silence when null).
// Allocates: never while streaming.
void Prepare(size_t inputFrames, LONG firstRecorded, OutputSignal signal);
// createBuffers for all four inputs and outputs at `size`, with this
// recording's callbacks.
ASIOError CreateBuffers(IASIO* driver, long size);
// Before each start: the switch count and the `numbered` mark from zero.
void Restart();
// Switches whose index and time were kept, of `switches` counted.
LONG Recorded(LONG switches);
// Switches of the first `switches` that were handed half i % 2.
LONG Alternating(LONG switches);
double MillisecondsBetween(LONGLONG from, LONGLONG to);

// The user's application-data folder, where the driver keeps its log and
// settings, and a file in it.
std::wstring DriverDataFolder();
std::wstring DriverFile(const wchar_t* name);
// Chooses the back end in the settings file; a null WASAPI mode leaves it.
bool ChooseBackEnd(const wchar_t* apiMode, const wchar_t* wasapiMode);

// The log's length now: where this run's lines will begin.
DWORD RunLogStart(const std::wstring& path);
// The lines (UTF-16) from byte `start` on; from the beginning when the log is
// now shorter than that (the driver empties a long log when it loads).
std::vector<std::wstring> RunLogLines(const std::wstring& path, DWORD start);

// A whole file (up to 1 GiB; empty when it cannot be read).
std::vector<unsigned char> ReadBytes(const wchar_t* path);
std::vector<int16_t> ReadSamples(const wchar_t* path);
bool WriteSamples(const wchar_t* path, const std::vector<int16_t>& samples);
// The ALSA capture file: every frame names its own number, with room for
// a device that runs faster than real time over `seconds`.
bool WriteNumberedCapture(const wchar_t* path, int seconds);

}  // namespace recording
