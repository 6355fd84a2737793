// Installs the kernel-mode test device in a Wine prefix: a root device
// ROOT\VID_xxxx&PID_yyyy\0000 (the build's USB ids) of class MEDIA whose driver the INF names.
// Wine then starts it (DriverEntry, AddDevice, START_DEVICE), and again at
// every start of the prefix. Exit 0: installed or already there.
#include <windows.h>

#include <initguid.h>
#include <devguid.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fwprintf(stderr, L"usage: kmd_install <inf> <device instance id>\n");
        return 2;
    }
    static const wchar_t kHardwareId[] = L"ROOT\\HolbrixKmd\0";
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MEDIA, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return 1;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    int status = 0;
    if (SetupDiCreateDeviceInfoW(set, argv[2], &GUID_DEVCLASS_MEDIA, nullptr, nullptr, 0, &device)) {
        if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(kHardwareId),
                                               sizeof(kHardwareId)) ||
            !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
            fwprintf(stderr, L"kmd_install: registering the device failed (%lu)\n", GetLastError());
            status = 1;
        }
    } else if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) {
        fwprintf(stderr, L"kmd_install: creating the device failed (%lu)\n", GetLastError());
        status = 1;
    }
    BOOL reboot = FALSE;
    if (status == 0 &&
        !UpdateDriverForPlugAndPlayDevicesW(nullptr, L"ROOT\\HolbrixKmd", argv[1], INSTALLFLAG_FORCE, &reboot)) {
        fwprintf(stderr, L"kmd_install: installing the driver failed (%lu)\n", GetLastError());
        status = 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    return status;
}
