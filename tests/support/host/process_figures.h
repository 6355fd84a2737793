#pragma once
// What a long run watches of its own process: open handles and private
// bytes, as far as Wine answers them.
#include <windows.h>
#include <psapi.h>

#include <vector>

// The process's open handles. Wine answers GetProcessHandleCount with 0, so
// the system's handle list is counted instead where that count is 0.
inline DWORD OpenHandles()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    struct Entry {
        ULONG pid;
        BYTE type, flags;
        USHORT value;
        void* object;
        ULONG access;
    };
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return 0;
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    for (int tries = 0; tries < 6; ++tries) {
        const LONG status = query(16 /* SystemHandleInformation */, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0)
            break;
        if (status != static_cast<LONG>(0xC0000004))  // STATUS_INFO_LENGTH_MISMATCH
            return 0;
        buffer.resize(buffer.size() * 2);
    }
    const ULONG entries = *reinterpret_cast<const ULONG*>(buffer.data());
    const Entry* entry = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
    const ULONG self = GetCurrentProcessId();
    for (ULONG i = 0; i < entries; ++i)
        count += entry[i].pid == self ? 1 : 0;
    return count;
}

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
