#pragma once
// The inputs' recording as a WAV file: 16-bit PCM, one channel per input.
// The file is opened before the driver is created, so that an unwritable
// path fails before anything streams, and written once the stream stopped;
// a file that was never written in full is removed again.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// The 44-byte RIFF/WAVE header of a 16-bit PCM file with `dataBytes` of samples.
std::vector<unsigned char> WavHeader(int channels, uint32_t sampleRate, uint32_t dataBytes);

class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates (or empties) the file; false with GetLastError's code in Error().
    bool Open(const std::wstring& path);
    // Header and interleaved samples; false when the file cannot take them all.
    bool Write(int channels, uint32_t sampleRate, const int16_t* samples, size_t count);
    DWORD Error() const { return m_error; }

private:
    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_complete = false;
    DWORD m_error = 0;
};

}  // namespace probe
