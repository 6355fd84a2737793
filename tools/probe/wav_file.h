#pragma once
// The inputs' recording as a WAV file: 16-bit PCM, one channel per input,
// opened before the driver is created and written once the stream stopped
// (output_file.h).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"

namespace probe {

// The 44-byte RIFF/WAVE header of a 16-bit PCM file with `dataBytes` of samples.
std::vector<unsigned char> WavHeader(int channels, uint32_t sampleRate, uint32_t dataBytes);

class WavFile {
public:
    // Creates (or empties) the file; false with GetLastError's code in Error().
    bool Open(const std::wstring& path) { return m_file.Open(path); }
    // Header and interleaved samples; false when the file cannot take them all.
    bool Write(int channels, uint32_t sampleRate, const int16_t* samples, size_t count);
    DWORD Error() const { return m_file.Error(); }

private:
    OutputFile m_file;
};

}  // namespace probe
