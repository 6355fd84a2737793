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

HRESULT CreateDeviceEnumeratorWin32(IMMDeviceEnumerator** enumerator)
{
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                            __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(enumerator));
}

HMODULE LoadDirectSoundWin32(DllGetClassObjectFn* entry)
{
    *entry = nullptr;
    HMODULE module = LoadLibraryW(L"dsound.dll");
    if (module == nullptr)
        return nullptr;
    *entry = reinterpret_cast<DllGetClassObjectFn>(
        AsPlainFunction(GetProcAddress(module, "DllGetClassObject")));
    if (*entry == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    return module;
}

void FreeDirectSoundWin32(HMODULE module)
{
    if (module != nullptr)
        FreeLibrary(module);
}

using AvSetFn = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using AvRevertFn = BOOL(WINAPI*)(HANDLE);

struct AvrtEntries {
    AvSetFn set = nullptr;
    AvRevertFn revert = nullptr;
};

const AvrtEntries& Avrt()
{
    // Loaded once and kept for the process: a registration may outlive any
    // one driver object.
    static const AvrtEntries entries = [] {
        AvrtEntries found;
        HMODULE module = LoadLibraryW(L"avrt.dll");
        if (module != nullptr) {
            found.set = reinterpret_cast<AvSetFn>(
                AsPlainFunction(GetProcAddress(module, "AvSetMmThreadCharacteristicsW")));
            found.revert = reinterpret_cast<AvRevertFn>(
                AsPlainFunction(GetProcAddress(module, "AvRevertMmThreadCharacteristics")));
        }
        return found;
    }();
    return entries;
}

HANDLE AvSetMmThreadCharacteristicsWin32(LPCWSTR task, LPDWORD taskIndex)
{
    return Avrt().set != nullptr ? Avrt().set(task, taskIndex) : nullptr;
}

BOOL AvRevertMmThreadCharacteristicsWin32(HANDLE task)
{
    return Avrt().revert != nullptr ? Avrt().revert(task) : FALSE;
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
    CreateDeviceEnumeratorWin32,
    LoadDirectSoundWin32,
    FreeDirectSoundWin32,
    AvSetMmThreadCharacteristicsWin32,
    AvRevertMmThreadCharacteristicsWin32,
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
