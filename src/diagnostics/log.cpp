#include "diagnostics/log.h"

#include <cstdarg>

#include "diagnostics/format_text.h"

CLog* g_pLog = nullptr;

namespace {

const BYTE kByteOrderMark[2] = {0xFF, 0xFE};

void WriteBytes(HANDLE file, const void* data, DWORD bytes)
{
    DWORD written = 0;
    WriteFile(file, data, bytes, &written, nullptr);
}

void WriteChars(HANDLE file, const wchar_t* text)
{
    WriteBytes(file, text, static_cast<DWORD>(lstrlenW(text) * sizeof(wchar_t)));
}

}  // namespace

// The one static instance (the process-wide driver log).
CLog g_driverLog;

CLog::CLog() : m_hFile(INVALID_HANDLE_VALUE)
{
    if (g_pLog == nullptr)
        g_pLog = this;
}

CLog::~CLog()
{
    Close();
    if (g_pLog == this)
        g_pLog = nullptr;
}

void CLog::Close()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

void CLog::Open(const wchar_t* path)
{
    Close();
    if (path == nullptr)
        return;
    m_hFile = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return;

    LARGE_INTEGER size = {};
    GetFileSizeEx(m_hFile, &size);
    if (size.QuadPart >= kSizeLimit) {
        LARGE_INTEGER start = {};
        SetFilePointerEx(m_hFile, start, nullptr, FILE_BEGIN);
        SetEndOfFile(m_hFile);
        WriteBytes(m_hFile, kByteOrderMark, sizeof kByteOrderMark);
    } else if (size.QuadPart == 0) {
        WriteBytes(m_hFile, kByteOrderMark, sizeof kByteOrderMark);
    } else {
        LARGE_INTEGER none = {};
        SetFilePointerEx(m_hFile, none, nullptr, FILE_END);
    }
}

bool CLog::Write(const wchar_t* text)
{
    CAutoLock hold(m_lock);
    if (text == nullptr)
        return false;
    if (m_hFile == INVALID_HANDLE_VALUE)
        return true;

    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t prefix[kShortTextChars];
    FormatText(prefix, kShortTextChars, L"<%4d-%02d-%02d %02d:%02d:%02d> ", now.wYear, now.wMonth,
               now.wDay, now.wHour, now.wMinute, now.wSecond);

    // Other processes append to the same file: always write at its current end.
    LARGE_INTEGER none = {};
    SetFilePointerEx(m_hFile, none, nullptr, FILE_END);
    WriteChars(m_hFile, prefix);
    WriteChars(m_hFile, text);
    WriteChars(m_hFile, L"\r\n");
    FlushFileBuffers(m_hFile);
    return true;
}

void LogLine(const wchar_t* format, ...)
{
    wchar_t line[kLogLineChars];
    va_list args;
    va_start(args, format);
    FormatTextV(line, kLogLineChars, format, args);
    va_end(args);
    if (g_pLog != nullptr)
        g_pLog->Write(line);
}
