#include "output_file.h"

#include <algorithm>

namespace probe {

OutputFile::~OutputFile()
{
    if (m_file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(m_file);
    if (!m_complete)
        DeleteFileW(m_path.c_str());
}

bool OutputFile::Open(const std::wstring& path)
{
    m_path = path;
    m_file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    m_error = m_file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return m_file != INVALID_HANDLE_VALUE;
}

bool OutputFile::Write(const void* bytes, uint64_t count)
{
    if (m_file == INVALID_HANDLE_VALUE)
        return false;
    // In pieces: WriteFile takes a 32-bit count.
    constexpr uint64_t kPiece = 1u << 24;
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    for (uint64_t done = 0; done < count;) {
        const DWORD piece = static_cast<DWORD>(std::min(kPiece, count - done));
        DWORD written = 0;
        if (!WriteFile(m_file, from + done, piece, &written, nullptr) || written != piece) {
            m_error = GetLastError();
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace probe
