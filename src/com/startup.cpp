#include "com/startup.h"

#include <shlobj.h>

#include "base/module.h"
#include "diagnostics/format_text.h"
#include "diagnostics/log.h"
#include "ks/discovery.h"
#include "settings/setting.h"

namespace {

constexpr DWORD kModulePathChars = 519;

void ReadDriverVersionText()
{
    const std::wstring path = ModuleFileName(g_hModule, kDriverPathChars);
    std::wstring text;
    if (path.empty() || !ReadFileVersionText(path.c_str(), text))
        return;
    std::wstring dotted;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L',' && i + 1 < text.size() && text[i + 1] == L' ') {
            dotted += L'.';
            ++i;
        } else {
            dotted += text[i];
        }
    }
    g_driverVersionText = dotted;
}

void WriteWindowsVersion()
{
    const OSVERSIONINFOW version = WindowsVersion();
    LogLine(L"WinVer = %d.%d Build %d %s", static_cast<int>(version.dwMajorVersion),
            static_cast<int>(version.dwMinorVersion), static_cast<int>(version.dwBuildNumber),
            version.szCSDVersion);
}

void WriteHost()
{
    const std::wstring host = ModuleFileName(nullptr, kModulePathChars);
    std::wstring line = L"Load By '" + host + L"'";
    std::wstring hostVersion;
    if (!host.empty() && ReadFileVersionText(host.c_str(), hostVersion))
        line += L" Ver '" + hostVersion + L"'";
    LogLine(L"%s", line.c_str());
}

}  // namespace

std::wstring BaseNameOf(const std::wstring& fileName)
{
    std::wstring base;
    const size_t backslash = fileName.rfind(L'\\');
    if (backslash != std::wstring::npos) {
        base = fileName.substr(backslash + 1);
    } else {
        const size_t slash = fileName.find(L'/');
        base = slash != std::wstring::npos ? fileName.substr(slash + 1) : fileName;
    }
    const size_t dot = base.find(L'.');
    if (dot != std::wstring::npos)
        base.resize(dot);
    return base;
}

std::wstring SettingsFolderText()
{
    wchar_t folder[MAX_PATH + 1] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                   SHGFP_TYPE_CURRENT, folder)) &&
        folder[0] != L'\0')
        return std::wstring(folder) + L"\\";
    // No application-data folder: the user's temporary folder (already ending
    // in a backslash) rather than the root of whatever drive is current.
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length > 0 && length <= MAX_PATH)
        return std::wstring(folder, length);
    return std::wstring();
}

void OnProcessAttach(HINSTANCE instance)
{
    const std::wstring base = BaseNameOf(ModuleFileName(instance, kModulePathChars));
    const std::wstring folder = SettingsFolderText();

    // Without any folder the log stays closed and the settings read as defaults.
    if (g_pLog != nullptr && !folder.empty())
        g_pLog->Open((folder + base + L".log").c_str());
    LogLine(L"===== ASIO Driver =====");
    if (g_pSetting != nullptr && !folder.empty())
        g_pSetting->SetPath(folder + base + L".ini");
    DisableThreadLibraryCalls(instance);
    g_hModule = instance;
    ReadDriverVersionText();
    WriteWindowsVersion();
    WriteHost();
}

void OnProcessDetach()
{
    ReleaseKsDevice();
}
