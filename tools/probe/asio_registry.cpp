#include "asio_registry.h"

#include <shlobj.h>

#include <memory>

namespace probe {

namespace {

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer<HKEY>::type, KeyCloser>;

Key OpenKey(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return Key();
    return Key(key);
}

// A string value (REG_SZ or REG_EXPAND_SZ, expanded), bounded; empty when absent.
std::wstring ReadText(HKEY key, const wchar_t* name)
{
    constexpr DWORD kMaxChars = 1024;
    wchar_t data[kMaxChars + 1] = {};
    DWORD bytes = kMaxChars * sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    data[bytes / sizeof(wchar_t)] = L'\0';  // a stored value may lack its terminator
    if (type == REG_SZ)
        return data;
    wchar_t expanded[kMaxChars + 1] = {};
    const DWORD chars = ExpandEnvironmentStringsW(data, expanded, kMaxChars + 1);
    return chars != 0 && chars <= kMaxChars + 1 ? std::wstring(expanded) : std::wstring(data);
}

}  // namespace

std::vector<AsioDriverEntry> ListAsioDrivers()
{
    std::vector<AsioDriverEntry> drivers;
    const Key asio = OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO");
    if (!asio)
        return drivers;
    constexpr DWORD kNameChars = 256;
    wchar_t name[kNameChars];
    for (DWORD i = 0; RegEnumKeyW(asio.get(), i, name, kNameChars) == ERROR_SUCCESS; ++i) {
        AsioDriverEntry entry;
        entry.name = name;
        if (const Key key = OpenKey(asio.get(), name)) {
            entry.clsidText = ReadText(key.get(), L"CLSID");
            entry.description = ReadText(key.get(), L"Description");
        }
        if (!entry.clsidText.empty()) {
            if (const Key server =
                    OpenKey(HKEY_CLASSES_ROOT, L"CLSID\\" + entry.clsidText + L"\\InprocServer32"))
                entry.dllPath = ReadText(server.get(), nullptr);
        }
        drivers.push_back(entry);
    }
    return drivers;
}

const AsioDriverEntry* FindDriver(const std::vector<AsioDriverEntry>& drivers,
                                  const std::wstring& name)
{
    for (const AsioDriverEntry& entry : drivers) {
        if (lstrcmpiW(entry.name.c_str(), name.c_str()) == 0)
            return &entry;
    }
    return nullptr;
}

DllCheck CheckDll(const std::wstring& path)
{
    DllCheck check;
    if (path.empty())
        return check;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    check.exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!check.exists)
        return check;
    // Loaded as a host loads it: the loader resolves its imports and runs its
    // entry point, and a DLL of the other bitness fails here.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryW(path.c_str());
    check.loadError = module == nullptr ? GetLastError() : 0;
    SetErrorMode(oldMode);
    if (module == nullptr)
        return check;
    check.loads = true;
    check.exportsClassObject = GetProcAddress(module, "DllGetClassObject") != nullptr;
    FreeLibrary(module);
    return check;
}

std::wstring DriverLogPath(const std::wstring& dllPath)
{
    const size_t slash = dllPath.find_last_of(L"\\/");
    std::wstring base = slash == std::wstring::npos ? dllPath : dllPath.substr(slash + 1);
    base = base.substr(0, base.find(L'.'));
    wchar_t folder[MAX_PATH] = {};
    if (base.empty() || FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder)))
        return std::wstring();
    std::wstring file = base + L".log";
    // The registry holds the DLL's path in lower case; show the log's own name.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((std::wstring(folder) + L"\\" + file).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        file = found.cFileName;
        FindClose(search);
    }
    return std::wstring(folder) + L"\\" + file;
}

}  // namespace probe
