#pragma once
// The ASIO drivers as a host of this process's bitness finds them: the
// subkeys of HKLM\SOFTWARE\ASIO and the in-process server of each CLSID, in
// this process's registry view (a 32-bit probe sees what 32-bit hosts see).
#include <windows.h>

#include <string>
#include <vector>

namespace probe {

struct AsioDriverEntry {
    std::wstring name;         // the subkey's name, which hosts show
    std::wstring clsidText;    // the "CLSID" value
    std::wstring description;  // the "Description" value
    std::wstring dllPath;      // HKCR\CLSID\{clsid}\InprocServer32, expanded
};

// How the entry's DLL fares when loaded as a host would load it.
struct DllCheck {
    bool exists = false;
    bool loads = false;
    bool exportsClassObject = false;
    DWORD loadError = 0;  // GetLastError of a failed load
};

std::vector<AsioDriverEntry> ListAsioDrivers();
// The entry whose name equals `name` ignoring case, or null.
const AsioDriverEntry* FindDriver(const std::vector<AsioDriverEntry>& drivers,
                                  const std::wstring& name);
DllCheck CheckDll(const std::wstring& path);
// "<application data>\<base name>.log": where a driver that keeps its log
// beside its settings (as this one does) writes it. Empty when unknown.
std::wstring DriverLogPath(const std::wstring& dllPath);

}  // namespace probe
