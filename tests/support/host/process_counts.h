#pragma once
// What a host can count of its own process: its threads and its open
// handles, to see that a driver object leaves neither behind.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace hostcount {

inline size_t Threads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

// The values of this process's open handles, from the system's handle list
// (empty where the platform does not give it).
inline std::vector<HANDLE> OwnHandles()
{
    struct Entry {
        ULONG pid;
        BYTE type, flags;
        USHORT value;
        void* object;
        ULONG access;
    };
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return {};
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    for (int tries = 0;; ++tries) {
        const LONG status = query(kSystemHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0)
            break;
        if (status != kLengthMismatch || tries == 5)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    const ULONG entries = *reinterpret_cast<const ULONG*>(buffer.data());
    const Entry* entry = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
    const ULONG self = GetCurrentProcessId();
    std::vector<HANDLE> own;
    for (ULONG i = 0; i < entries; ++i)
        if (entry[i].pid == self)
            own.push_back(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry[i].value)));
    return own;
}

// Wine answers GetProcessHandleCount with 0: the system's handle list is
// counted instead where that count is 0.
inline size_t Handles()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    return OwnHandles().size();
}

// What kind of object a handle of this process is ("Event", "Thread", ...),
// to say what was left behind.
inline std::string HandleKind(HANDLE handle)
{
    using Query = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr ULONG kObjectTypeInformation = 2;
    alignas(8) BYTE info[1024] = {};
    if (query == nullptr || query(handle, kObjectTypeInformation, info, sizeof info, nullptr) != 0)
        return "unknown";
    // The answer begins with the type's name as a counted UTF-16 string.
    struct Counted {
        USHORT length, maximum;
        const wchar_t* text;
    };
    const Counted& name = *reinterpret_cast<const Counted*>(info);
    std::string kind;
    for (USHORT i = 0; name.text != nullptr && i < name.length / 2 && i < 64; ++i)
        kind += name.text[i] < 128 ? static_cast<char>(name.text[i]) : '?';
    return kind;
}

}  // namespace hostcount
