// holbrix_probe [driver name]: lists the ASIO drivers of this process's
// registry view, then creates the named one (default "ASIO Holbrix Driver")
// from a single-threaded apartment, as ASIO hosts do, and reports the result.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "asio/asio.h"

namespace {

struct DriverEntry {
    std::wstring name;
    std::wstring clsid;
    std::wstring description;
};

std::wstring ReadValue(HKEY key, const wchar_t* name)
{
    wchar_t data[512] = {};
    DWORD bytes = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::wstring();
    return data;
}

std::vector<DriverEntry> ListDrivers()
{
    std::vector<DriverEntry> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return drivers;
    wchar_t name[256];
    for (DWORD i = 0; RegEnumKeyW(asio, i, name, 256) == ERROR_SUCCESS; ++i) {
        HKEY entry = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS)
            continue;
        drivers.push_back({name, ReadValue(entry, L"CLSID"), ReadValue(entry, L"Description")});
        RegCloseKey(entry);
    }
    RegCloseKey(asio);
    return drivers;
}

void Report(IASIO* driver)
{
    char text[128] = {};
    driver->getDriverName(text);
    std::printf("  driver name:    %s\n", text);
    std::printf("  driver version: 0x%08lX\n", static_cast<unsigned long>(driver->getDriverVersion()));
    long in = 0, out = 0;
    driver->getChannels(&in, &out);
    std::printf("  channels:       %ld in, %ld out\n", in, out);
    const ASIOBool ready = driver->init(GetDesktopWindow());
    std::printf("  init:           %s\n", ready ? "ASIOTrue" : "ASIOFalse");
    if (!ready) {
        char message[128] = {};
        driver->getErrorMessage(message);
        std::printf("  error message:  %s\n", message);
    }
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK)
        std::printf("  buffer sizes:   %ld..%ld, preferred %ld, granularity %ld\n", minSize, maxSize,
                    preferred, granularity);
    const ASIOError started = driver->start();
    std::printf("  start:          %ld%s\n", static_cast<long>(started),
                started == ASE_NotPresent ? " (ASE_NotPresent: no device)" : "");
    if (started == ASE_OK)
        driver->stop();
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring wanted = argc > 1 ? argv[1] : L"ASIO Holbrix Driver";
    std::printf("probe (%d-bit) sees these ASIO drivers:\n", static_cast<int>(sizeof(void*) * 8));
    const DriverEntry* chosen = nullptr;
    const std::vector<DriverEntry> drivers = ListDrivers();
    for (const DriverEntry& d : drivers) {
        std::printf("  %ls  CLSID %ls  Description '%ls'\n", d.name.c_str(), d.clsid.c_str(),
                    d.description.c_str());
        if (d.name == wanted)
            chosen = &d;
    }
    if (chosen == nullptr) {
        std::printf("no driver named '%ls'\n", wanted.c_str());
        return 1;
    }

    CLSID clsid;
    if (FAILED(CLSIDFromString(chosen->clsid.c_str(), &clsid))) {
        std::printf("unreadable CLSID\n");
        return 1;
    }
    CoInitialize(nullptr);
    // The class id doubles as the interface id of IASIO.
    IASIO* driver = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid,
                                        reinterpret_cast<void**>(&driver));
    std::printf("CoCreateInstance: 0x%08lX%s\n", static_cast<unsigned long>(hr),
                hr == static_cast<HRESULT>(CLASS_E_CLASSNOTAVAILABLE)
                    ? " (CLASS_E_CLASSNOTAVAILABLE: no back end for this API mode in this build)"
                    : "");
    if (SUCCEEDED(hr) && driver != nullptr) {
        Report(driver);
        driver->Release();
    }
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 2;
}
