#pragma once
// This run's lines of the driver's log, for the host programs that drive the
// shipped DLL under Wine. Header-only: those hosts link no test library.
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

// The log's length now: where this run's lines will begin.
inline DWORD RunLogStart(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

// The lines (UTF-16) from byte `start` on; from the beginning when the log is
// now shorter than that (the driver empties a long log when it loads).
inline std::vector<std::wstring> RunLogLines(const std::wstring& path, DWORD start)
{
    std::vector<std::wstring> lines;
    const HANDLE log = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return lines;
    std::vector<wchar_t> text(1 << 17);
    DWORD got = 0;
    if (GetFileSize(log, nullptr) < start)
        start = 0;
    SetFilePointer(log, static_cast<LONG>(start & ~1u), nullptr, FILE_BEGIN);
    ReadFile(log, text.data(), static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t)), &got, nullptr);
    CloseHandle(log);
    text[got / sizeof(wchar_t)] = L'\0';
    std::wstring line;
    for (const wchar_t* at = text.data(); *at != L'\0'; ++at) {
        if (*at == 0xFEFF || *at == L'\r')
            continue;
        if (*at == L'\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += *at;
        }
    }
    return lines;
}

// The user's application-data folder, where the driver keeps its log and settings.
inline std::wstring DriverDataFolder()
{
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder);
    return folder;
}
