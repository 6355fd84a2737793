#include "platform/device_calls.h"

#include "platform/device_binding.h"

namespace {

void (*AsPlainFunction(FARPROC proc))()
{
    return reinterpret_cast<void (*)()>(proc);
}

KsCreatePinFn FindKsCreatePinWin32()
{
    // Wine and old systems may lack the module or the entry; the module stays
    // loaded once found, so the address stays valid for the process.
    static const KsCreatePinFn entry = []() -> KsCreatePinFn {
        HMODULE module = LoadLibraryW(L"ksuser.dll");
        if (module == nullptr)
            return nullptr;
        return reinterpret_cast<KsCreatePinFn>(
            AsPlainFunction(GetProcAddress(module, "KsCreatePin")));
    }();
    return entry;
}

const DeviceCalls kWin32Calls = {
    SetupDiGetClassDevsW,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailW,
    SetupDiGetDeviceInterfaceAlias,
    SetupDiDestroyDeviceInfoList,
    CreateFileW,
    DeviceIoControl,
    CancelIo,
    CloseHandle,
    FindKsCreatePinWin32,
};

}  // namespace

const DeviceCalls* g_pDeviceCalls = &kWin32Calls;

const DeviceCalls& Device()
{
    return *g_pDeviceCalls;
}

const DeviceCalls& Win32DeviceCalls()
{
    return kWin32Calls;
}
