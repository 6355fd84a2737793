#pragma once
// A file the probe writes once a run is over (the WAV recording, a plot).
// It is opened before the driver is created, so that an unwritable path
// fails before anything streams; a file that was never written in full is
// removed again.
#include <windows.h>

#include <cstdint>
#include <string>

namespace probe {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates (or empties) the file; false with GetLastError's code in Error().
    bool Open(const std::wstring& path);
    bool IsOpen() const { return m_file != INVALID_HANDLE_VALUE; }
    const std::wstring& Path() const { return m_path; }
    // Appends; false when the file cannot take them all.
    bool Write(const void* bytes, uint64_t count);
    // Everything is written: the file stays.
    void Keep() { m_complete = true; }
    DWORD Error() const { return m_error; }
    void SetError(DWORD error) { m_error = error; }

private:
    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_complete = false;
    DWORD m_error = 0;
};

}  // namespace probe
