#pragma once
// The seam: every call through which the driver reaches audio hardware goes
// through this one table. The shipped DLL holds the Win32 functions; test
// programs point it at the device simulator (tests/support/device_sim).
#include <windows.h>
#include <setupapi.h>
#include <ks.h>
#include <mmdeviceapi.h>

// KsCreatePin as ksuser.dll exports it.
using KsCreatePinFn = DWORD(WINAPI*)(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                                     PHANDLE pin);
// A COM server's class-object export (dsound.dll's).
using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID clsid, REFIID iid, void** out);

struct DeviceCalls {
    // SetupAPI device-interface enumeration.
    HDEVINFO(WINAPI* getClassDevs)(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                   DWORD flags);
    BOOL(WINAPI* enumDeviceInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device,
                                       const GUID* classGuid, DWORD index,
                                       PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* getDeviceInterfaceDetail)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                           DWORD detailSize, PDWORD requiredSize,
                                           PSP_DEVINFO_DATA device);
    BOOL(WINAPI* getDeviceInterfaceAlias)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                          const GUID* aliasClass,
                                          PSP_DEVICE_INTERFACE_DATA alias);
    BOOL(WINAPI* destroyDeviceInfoList)(HDEVINFO set);

    // Handles of filters and pins.
    HANDLE(WINAPI* createFile)(LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE templateFile);
    BOOL(WINAPI* deviceIoControl)(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                  DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
    // Cancels the calling thread's requests on the handle (all Windows versions have it).
    BOOL(WINAPI* cancelIo)(HANDLE device);
    BOOL(WINAPI* closeHandle)(HANDLE device);

    // KsCreatePin from "ksuser.dll", looked up on first use and kept for the
    // life of the process; null when the module or the entry is missing.
    KsCreatePinFn (*findKsCreatePin)();

    // The MMDevice enumerator: CoCreateInstance of CLSID_MMDeviceEnumerator,
    // in-process, on the caller's apartment.
    HRESULT (*createDeviceEnumerator)(IMMDeviceEnumerator** enumerator);
    // "dsound.dll" loaded and its DllGetClassObject found: the module, to be
    // handed back to freeDirectSound, or null (then *entry is null too).
    HMODULE (*loadDirectSound)(DllGetClassObjectFn* entry);
    void (*freeDirectSound)(HMODULE module);
    // The Multimedia Class Scheduler functions of "avrt.dll", loaded on first
    // use and kept; without the module they fail (null, FALSE).
    HANDLE (*avSetMmThreadCharacteristics)(LPCWSTR task, LPDWORD taskIndex);
    BOOL (*avRevertMmThreadCharacteristics)(HANDLE task);
};

// The table in force.
const DeviceCalls& Device();

// The table of the Win32 functions (what the shipped DLL uses).
const DeviceCalls& Win32DeviceCalls();
