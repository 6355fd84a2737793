#pragma once
// What a long run watches of its own process: open handles and private
// bytes, as far as Wine answers them.
#include <windows.h>
#include <psapi.h>

#include "host/process_counts.h"

// The process's open handles (counted from the system's list under Wine).
inline DWORD OpenHandles() { return static_cast<DWORD>(hostcount::Handles()); }

// Wine fills the page-file figure but not PrivateUsage; on Windows they agree.
inline SIZE_T PrivateBytes(const PROCESS_MEMORY_COUNTERS_EX& memory)
{
    return memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage;
}

// The process's private bytes now.
inline SIZE_T PrivateBytesNow()
{
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                         sizeof memory);
    return PrivateBytes(memory);
}
