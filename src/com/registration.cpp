#include "com/registration.h"

#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/guids.h"
#include "base/module.h"
#include "diagnostics/format_text.h"

namespace {

constexpr size_t kKeyPathChars = 360;
const HRESULT kRegistrationFailed = static_cast<HRESULT>(0xFFFFFFFF);
const HRESULT kPathTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
constexpr const wchar_t* kClsidKey = L"CLSID";
constexpr const wchar_t* kInprocServer = L"InprocServer32";
constexpr const wchar_t* kSoftwareKey = L"SOFTWARE";
constexpr const wchar_t* kAsioKey = L"ASIO";
constexpr const wchar_t* kAsioPath = L"SOFTWARE\\ASIO";

// Closes a registry key on scope exit.
class CRegKey {
public:
    CRegKey() = default;
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    HKEY* Receive()
    {
        Close();
        return &m_key;
    }
    HKEY Get() const { return m_key; }
    HKEY Detach()
    {
        HKEY key = m_key;
        m_key = nullptr;
        return key;
    }

private:
    void Close()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
        m_key = nullptr;
    }
    HKEY m_key = nullptr;
};

// The CLSID in registry form; freed by its destructor.
class CClsidText {
public:
    explicit CClsidText(const CLSID& clsid)
    {
        if (FAILED(StringFromCLSID(clsid, &m_text)))
            m_text = nullptr;
    }
    ~CClsidText() { CoTaskMemFree(m_text); }
    CClsidText(const CClsidText&) = delete;
    CClsidText& operator=(const CClsidText&) = delete;
    const wchar_t* Get() const { return m_text; }

private:
    LPOLESTR m_text = nullptr;
};

std::wstring JoinPath(const wchar_t* a, const wchar_t* b)
{
    wchar_t path[kKeyPathChars];
    FormatText(path, kKeyPathChars, L"%s\\%s", a, b);
    return path;
}

std::wstring JoinPath(const wchar_t* a, const wchar_t* b, const wchar_t* c)
{
    wchar_t path[kKeyPathChars];
    FormatText(path, kKeyPathChars, L"%s\\%s\\%s", a, b, c);
    return path;
}

bool KeyExists(HKEY root, const std::wstring& path)
{
    CRegKey key;
    return RegOpenKeyW(root, path.c_str(), key.Receive()) == ERROR_SUCCESS;
}

bool CreateSubkey(HKEY root, const wchar_t* parentPath, const wchar_t* name)
{
    if (KeyExists(root, JoinPath(parentPath, name)))
        return true;
    CRegKey parent;
    if (RegOpenKeyW(root, parentPath, parent.Receive()) != ERROR_SUCCESS)
        return false;
    CRegKey created;
    return RegCreateKeyW(parent.Get(), name, created.Receive()) == ERROR_SUCCESS;
}

void SetString(HKEY root, const std::wstring& path, const wchar_t* valueName, const wchar_t* text)
{
    CRegKey key;
    if (RegOpenKeyW(root, path.c_str(), key.Receive()) != ERROR_SUCCESS)
        return;
    const DWORD bytes = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(wchar_t));
    RegSetValueExW(key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

// The registered server path, lower-cased; "" when absent or too long.
std::wstring ReadServerPath(const std::wstring& inprocPath)
{
    CRegKey key;
    if (RegOpenKeyW(HKEY_CLASSES_ROOT, inprocPath.c_str(), key.Receive()) != ERROR_SUCCESS)
        return std::wstring();
    wchar_t path[kKeyPathChars] = {};
    DWORD type = 0;
    DWORD bytes = sizeof path - sizeof(wchar_t);  // room for our own terminator
    if (RegQueryValueExW(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path),
                         &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    path[bytes / sizeof(wchar_t)] = L'\0';
    CharLowerW(path);
    return path;
}

struct KeyToDelete {
    HKEY parent;
    HKEY key;
    std::wstring name;
};

// Children first, so every key stands after its descendants; nothing is
// deleted while the enumeration runs.
void CollectKeys(HKEY parent, const std::wstring& name, std::vector<KeyToDelete>& list)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    wchar_t child[kKeyPathChars];
    for (DWORD index = 0; RegEnumKeyW(key, index, child, kKeyPathChars) == ERROR_SUCCESS; ++index)
        CollectKeys(key, child, list);
    list.push_back(KeyToDelete{parent, key, name});
}

}  // namespace

bool DeleteKeyTree(HKEY root, const wchar_t* parentPath, const wchar_t* name)
{
    CRegKey parent;
    if (RegOpenKeyW(root, parentPath, parent.Receive()) != ERROR_SUCCESS)
        return false;
    std::vector<KeyToDelete> list;
    CollectKeys(parent.Get(), name, list);
    bool deleted = !list.empty();
    for (KeyToDelete& entry : list) {
        RegCloseKey(entry.key);
        if (RegDeleteKeyW(entry.parent, entry.name.c_str()) != ERROR_SUCCESS)
            deleted = false;
    }
    return deleted;
}

HRESULT RegisterAsioDriver(const CLSID& clsid, const wchar_t* modulePathIn)
{
    if (modulePathIn == nullptr || modulePathIn[0] == L'\0')
        return kRegistrationFailed;
    // COM loads an in-process server only from a path of fewer than MAX_PATH
    // characters (longer ones answer REGDB_E_CLASSNOTREG), and a path cut to
    // fit would name a DLL that is not there: refuse before touching anything,
    // so that an existing registration stays intact.
    if (lstrlenW(modulePathIn) >= MAX_PATH)
        return kPathTooLong;
    wchar_t modulePath[kKeyPathChars];
    FormatText(modulePath, kKeyPathChars, L"%s", modulePathIn);
    CharLowerW(modulePath);

    const CClsidText clsidText(clsid);
    if (clsidText.Get() == nullptr)
        return kRegistrationFailed;

    const std::wstring classPath = JoinPath(kClsidKey, clsidText.Get());
    bool keepClass = false;
    if (KeyExists(HKEY_CLASSES_ROOT, classPath)) {
        const std::wstring registered =
            ReadServerPath(JoinPath(kClsidKey, clsidText.Get(), kInprocServer));
        keepClass = registered == modulePath;
        if (!keepClass)
            DeleteKeyTree(HKEY_CLASSES_ROOT, kClsidKey, clsidText.Get());
    }
    if (!keepClass) {
        CreateSubkey(HKEY_CLASSES_ROOT, kClsidKey, clsidText.Get());
        SetString(HKEY_CLASSES_ROOT, classPath, nullptr, kRegistryDriverName);
        CreateSubkey(HKEY_CLASSES_ROOT, classPath.c_str(), kInprocServer);
        const std::wstring inprocPath = JoinPath(kClsidKey, clsidText.Get(), kInprocServer);
        SetString(HKEY_CLASSES_ROOT, inprocPath, nullptr, modulePath);
        SetString(HKEY_CLASSES_ROOT, inprocPath, L"ThreadingModel", L"Apartment");
    }

    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioPath)) {
        if (KeyExists(HKEY_LOCAL_MACHINE, JoinPath(kAsioPath, kRegistryDriverName)))
            DeleteKeyTree(HKEY_LOCAL_MACHINE, kAsioPath, kRegistryDriverName);
    } else {
        CreateSubkey(HKEY_LOCAL_MACHINE, kSoftwareKey, kAsioKey);
    }
    CreateSubkey(HKEY_LOCAL_MACHINE, kAsioPath, kRegistryDriverName);
    const std::wstring entryPath = JoinPath(kAsioPath, kRegistryDriverName);
    SetString(HKEY_LOCAL_MACHINE, entryPath, L"CLSID", clsidText.Get());
    SetString(HKEY_LOCAL_MACHINE, entryPath, L"Description", kRegistryDriverName);
    return S_OK;
}

HRESULT UnregisterAsioDriver(const CLSID& clsid)
{
    const CClsidText clsidText(clsid);
    if (clsidText.Get() == nullptr)
        return kRegistrationFailed;
    if (KeyExists(HKEY_CLASSES_ROOT, JoinPath(kClsidKey, clsidText.Get())))
        DeleteKeyTree(HKEY_CLASSES_ROOT, kClsidKey, clsidText.Get());
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioPath) &&
        KeyExists(HKEY_LOCAL_MACHINE, JoinPath(kAsioPath, kRegistryDriverName)))
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kAsioPath, kRegistryDriverName);
    return S_OK;
}

// Both build key paths and the module path in strings that may throw.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return Guarded<HRESULT>(E_OUTOFMEMORY, [] {
        const std::wstring path = ModuleFileName(g_hModule, kDriverPathChars);
        return RegisterAsioDriver(CLSID_HolbrixASIO, path.c_str());
    });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return Guarded<HRESULT>(E_OUTOFMEMORY, [] { return UnregisterAsioDriver(CLSID_HolbrixASIO); });
}
