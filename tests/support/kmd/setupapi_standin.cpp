// Test stand-in for setupapi.dll: every export forwards to a renamed copy of
// Wine's own (setupapi_wine.dll, see the generated .def) except
// SetupDiGetDeviceInterfaceAlias, a stub that raises in Wine 8. Placed only
// beside test programs, loaded through the program's DllOverrides.
#include <windows.h>

// This library exports the alias call: the header must not import it.
#define _SETUPAPI_
#include <setupapi.h>

#include <cwchar>
#include <memory>

namespace {

template <class Fn>
Fn Wine(const char* name)
{
    static HMODULE module = LoadLibraryW(L"setupapi_wine.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using DetailFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W,
                               DWORD, PDWORD, PSP_DEVINFO_DATA);
using ClassDevsFn = HDEVINFO(WINAPI*)(const GUID*, PCWSTR, HWND, DWORD);
using EnumFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
using DestroyFn = BOOL(WINAPI*)(HDEVINFO);

constexpr DWORD kDetailBytes = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 1024 * sizeof(wchar_t);

// The interface path of `data`, or false.
bool PathOf(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, wchar_t* path, size_t chars)
{
    const auto detail = Wine<DetailFn>("SetupDiGetDeviceInterfaceDetailW");
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kDetailBytes]());
    if (detail == nullptr || !buffer)
        return false;
    auto* d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.get());
    d->cbSize = sizeof(*d);
    if (!detail(set, data, d, kDetailBytes, nullptr, nullptr))
        return false;
    wcsncpy(path, d->DevicePath, chars - 1);
    path[chars - 1] = L'\0';
    return true;
}

// The device part of an interface path: everything before the class GUID.
size_t DevicePart(const wchar_t* path)
{
    const wchar_t* last = wcsrchr(path, L'#');
    return last == nullptr ? 0 : static_cast<size_t>(last - path);
}

}  // namespace

// The same device's interface in another class, among those Wine lists.
extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                      const GUID* aliasClass,
                                                      PSP_DEVICE_INTERFACE_DATA alias)
{
    if (aliasClass == nullptr || alias == nullptr || alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wchar_t path[1024];
    if (!PathOf(set, data, path, 1024))
        return FALSE;
    const size_t device = DevicePart(path);
    const auto classDevs = Wine<ClassDevsFn>("SetupDiGetClassDevsW");
    const auto enumerate = Wine<EnumFn>("SetupDiEnumDeviceInterfaces");
    const auto destroy = Wine<DestroyFn>("SetupDiDestroyDeviceInfoList");
    if (device == 0 || classDevs == nullptr || enumerate == nullptr || destroy == nullptr) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    HDEVINFO others = classDevs(aliasClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (others == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA other = {};
    other.cbSize = sizeof(other);
    for (DWORD i = 0; !found && enumerate(others, nullptr, aliasClass, i, &other); ++i) {
        wchar_t candidate[1024];
        if (PathOf(others, &other, candidate, 1024) && DevicePart(candidate) == device &&
            _wcsnicmp(candidate, path, device) == 0) {
            // Wine 8's SetupDiOpenDeviceInterfaceW is a stub, so the alias
            // cannot join the caller's set: its class and flags are answered,
            // and it names no member of any set.
            alias->InterfaceClassGuid = other.InterfaceClassGuid;
            alias->Flags = other.Flags;
            alias->Reserved = 0;
            found = TRUE;
        }
    }
    destroy(others);
    if (!found)
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return found;
}
