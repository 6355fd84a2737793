#include "base/module.h"

#include <vector>

#include "diagnostics/format_text.h"

HINSTANCE g_hModule = nullptr;
std::wstring g_driverVersionText = L"0.0.0.0";
volatile LONG g_objectCount = 0;
volatile LONG g_serverLockCount = 0;

bool ReadFileVersionText(const wchar_t* path, std::wstring& text)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return false;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(path, 0, size, info.data()))
        return false;

    void* translation = nullptr;
    UINT translationBytes = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &translation,
                        &translationBytes) ||
        translation == nullptr || translationBytes == 0)
        return false;

    wchar_t subBlock[kShortTextChars];
    if (translationBytes == 4) {
        const WORD* pair = static_cast<const WORD*>(translation);
        FormatText(subBlock, kShortTextChars, L"\\StringFileInfo\\%02X%02X%02X%02X\\FileVersion",
                   HIBYTE(pair[0]), LOBYTE(pair[0]), HIBYTE(pair[1]), LOBYTE(pair[1]));
    } else {
        FormatText(subBlock, kShortTextChars, L"\\StringFileInfo\\%04X04B0\\FileVersion",
                   GetUserDefaultLangID());
    }

    void* value = nullptr;
    UINT valueChars = 0;
    if (!VerQueryValueW(info.data(), subBlock, &value, &valueChars) || value == nullptr ||
        valueChars == 0)
        return false;
    // The length counts the terminator when the resource stores one; stop at it.
    const wchar_t* chars = static_cast<const wchar_t*>(value);
    size_t length = 0;
    while (length < valueChars && chars[length] != L'\0')
        ++length;
    if (length == 0)
        return false;
    text.assign(chars, length);
    return true;
}

OSVERSIONINFOW WindowsVersion()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    // Deprecated but present; it reports the version the program runs under,
    // which is what the banner and the dialog's template choice want.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    GetVersionExW(&version);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return version;
}

std::wstring ModuleFileName(HMODULE module, DWORD maxChars)
{
    std::wstring name(maxChars + 1, L'\0');
    const DWORD length = GetModuleFileNameW(module, &name[0], maxChars + 1);
    // A cut name (length == buffer size) is still the best we have; keep maxChars.
    name.resize(length > maxChars ? maxChars : length);
    return name;
}
