#pragma once
#include <windows.h>

#include "diagnostics/critsect.h"

// The driver log: one UTF-16LE file per user, shared by every process that
// loads the driver. Each Write appends one time-stamped line and flushes it.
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
    HANDLE m_hFile;
    CCritSect m_lock;
};

// The process-wide log; set by the first CLog constructed (the static one).
extern CLog* g_pLog;

// Formats a line (FormatText rules, 4096 characters) and writes it to g_pLog.
void LogLine(const wchar_t* format, ...);
