#pragma once
#include <windows.h>

#include "diagnostics/critsect.h"
#include "diagnostics/format_text.h"

// The driver log: one UTF-16LE file per user, shared by every process that
// loads the driver (32- and 64-bit hosts side by side). Each Write appends
// one time-stamped line whole and flushes it.
class CLog {
public:
    static constexpr DWORD kSizeLimit = 20480;  // bytes; checked only by Open

    CLog();
    virtual ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    void Open(const wchar_t* path);
    bool Write(const wchar_t* text);
    void Close();

private:
    // Room for what a line may need in front: the byte-order mark, or one
    // byte and a line break after an odd-length file.
    static constexpr size_t kLeadInBytes = 5;
    static constexpr size_t kLineBytes =
        kLeadInBytes + (kShortTextChars + kLogLineChars + 2) * sizeof(wchar_t);

    // Writes lead-in and line with one WriteFile while holding the file's
    // line lock, so no other process's line lands inside it.
    void AppendLine(BYTE* line, size_t bytes);

    HANDLE m_hFile;
    CCritSect m_lock;
    // One line in the making; guarded by m_lock. Longer lines get a block of their own.
    BYTE m_line[kLineBytes];
};

// The process-wide log; set by the first CLog constructed (the static one).
extern CLog* g_pLog;

// Formats a line (FormatText rules, 4096 characters) and writes it to g_pLog.
void LogLine(const wchar_t* format, ...);
