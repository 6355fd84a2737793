#include "diagnostics/log.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

CLog* g_pLog = nullptr;

namespace {

const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
// A log of odd length (cut by a crash, or written by another program) would
// put every later line at an odd offset, unreadable as UTF-16: one zero byte
// ends the stray code unit, and a line break sets our lines apart from it.
const BYTE kEvenUp[5] = {0x00, '\r', 0x00, '\n', 0x00};

// Appending (FILE_APPEND_DATA) puts every write at the end of the file on
// Windows, but Wine 8 finds the end and writes in two steps, so appends of
// several processes overwrite each other. Every writer therefore holds one
// byte of the file, far beyond any log, while it appends a line: the lock
// binds all processes and stops no reader. Read access lets LockFileEx in.
constexpr DWORD kLogAccess = FILE_APPEND_DATA | FILE_READ_DATA;
constexpr DWORD kLineLockOffsetHigh = 0x7FFFFFFF;
// A writer holds the lock for one write; one that never lets go (a process
// stopped in a debugger) must not stop this host's log for longer than this.
constexpr DWORD kLineLockWaitMs = 1000;
// Another process may hold the file alone for a moment while it empties it.
constexpr DWORD kOpenWaitMs = 500;

class CLineLock {
public:
    explicit CLineLock(HANDLE file) : m_file(file)
    {
        const DWORD start = GetTickCount();
        for (;;) {
            OVERLAPPED at = {};
            at.OffsetHigh = kLineLockOffsetHigh;
            m_held = LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                                0, &at) != FALSE;
            if (m_held || GetLastError() != ERROR_LOCK_VIOLATION ||
                GetTickCount() - start >= kLineLockWaitMs)
                return;
            Sleep(1);
        }
    }
    ~CLineLock()
    {
        if (!m_held)
            return;
        OVERLAPPED at = {};
        at.OffsetHigh = kLineLockOffsetHigh;
        UnlockFileEx(m_file, 0, 1, 0, &at);
    }
    CLineLock(const CLineLock&) = delete;
    CLineLock& operator=(const CLineLock&) = delete;

private:
    HANDLE m_file;
    bool m_held = false;
};

HANDLE OpenForAppending(const wchar_t* path)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE file = CreateFileW(path, kLogAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
            GetTickCount() - start >= kOpenWaitMs)
            return file;
        Sleep(1);
    }
}

// The size limit empties the log only when no other process has it open:
// cutting the file under another writer would lose the lines of a running
// host. The file is opened alone (writers refused, readers kept); while
// another host writes, the log grows on and the next lone opener empties it.
void EmptyIfOverLimitAndAlone(const wchar_t* path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size) && size.QuadPart >= CLog::kSizeLimit) {
        const LARGE_INTEGER start = {};
        if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
            SetEndOfFile(file);
    }
    CloseHandle(file);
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
    EmptyIfOverLimitAndAlone(path);
    m_hFile = OpenForAppending(path);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return;
    // An empty file gets its byte-order mark now, even before the first line;
    // an odd-length one is evened up.
    AppendLine(m_line, 0);
}

void CLog::AppendLine(BYTE* line, size_t bytes)
{
    // line starts with kLeadInBytes of room for what must come first.
    const BYTE* leadIn = nullptr;
    size_t leadInBytes = 0;
    {
        CLineLock hold(m_hFile);
        LARGE_INTEGER size = {};
        if (GetFileSizeEx(m_hFile, &size)) {
            if (size.QuadPart == 0) {
                leadIn = kByteOrderMark;
                leadInBytes = sizeof kByteOrderMark;
            } else if (size.QuadPart % 2 != 0) {
                leadIn = kEvenUp;
                leadInBytes = sizeof kEvenUp;
            }
        }
        BYTE* start = line + kLeadInBytes - leadInBytes;
        if (leadInBytes != 0)
            memcpy(start, leadIn, leadInBytes);
        const DWORD total = static_cast<DWORD>(leadInBytes + bytes);
        DWORD written = 0;
        if (total != 0)
            WriteFile(m_hFile, start, total, &written, nullptr);
    }
    FlushFileBuffers(m_hFile);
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

    // The whole line in one buffer, so that it reaches the file in one write.
    const size_t prefixBytes = wcslen(prefix) * sizeof(wchar_t);
    const size_t textBytes = wcslen(text) * sizeof(wchar_t);
    const wchar_t lineEnd[] = L"\r\n";
    const size_t lineEndBytes = 2 * sizeof(wchar_t);
    const size_t bytes = prefixBytes + textBytes + lineEndBytes;
    std::unique_ptr<BYTE[]> longLine;
    BYTE* line = m_line;
    if (kLeadInBytes + bytes > sizeof m_line) {
        longLine.reset(new (std::nothrow) BYTE[kLeadInBytes + bytes]);
        if (!longLine)
            return true;  // no memory for this line: the log goes without it
        line = longLine.get();
    }
    BYTE* at = line + kLeadInBytes;
    memcpy(at, prefix, prefixBytes);
    memcpy(at + prefixBytes, text, textBytes);
    memcpy(at + prefixBytes + textBytes, lineEnd, lineEndBytes);
    AppendLine(line, bytes);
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
