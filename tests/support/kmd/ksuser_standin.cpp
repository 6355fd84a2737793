// Test stand-in for ksuser.dll (Wine 8's KsCreatePin is a stub that raises).
// Placed only beside test programs: the driver DLL's LoadLibraryW finds it
// first. It opens the filter's device again by name and hands the unchanged
// connection request to the kernel-mode test device, which turns that new
// handle into the pin.
#include <windows.h>

// This is the library that exports KsCreatePin: the header must not import it.
#define _KSDDK_
#include <ks.h>

#include <cstring>
#include <vector>

#include "kmd/kmd_protocol.h"

namespace {

// A buffered private request, waited for: the handles are overlapped.
DWORD Ask(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        return GetLastError();
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &bytes,
                         &overlapped) &&
        (GetLastError() != ERROR_IO_PENDING ||
         !GetOverlappedResult(handle, &overlapped, &bytes, TRUE)))
        error = GetLastError();
    CloseHandle(overlapped.hEvent);
    return error;
}

}  // namespace

extern "C" DWORD WINAPI KsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                                    PHANDLE pin)
{
    if (connect == nullptr || pin == nullptr)
        return ERROR_INVALID_PARAMETER;
    wchar_t path[MAX_PATH + 1] = {};
    DWORD error = Ask(filter, IOCTL_HBX_KMD_PATH, nullptr, 0, path, sizeof(path) - sizeof(wchar_t));
    if (error != ERROR_SUCCESS)
        return error;
    KSDATAFORMAT format;
    memcpy(&format, reinterpret_cast<const BYTE*>(connect) + sizeof(KSPIN_CONNECT), sizeof(format));
    if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > 4096)
        return ERROR_INVALID_PARAMETER;
    const HbxKmdPinRequest head = {sizeof(void*),
                                   static_cast<uint32_t>(sizeof(KSPIN_CONNECT) + format.FormatSize)};
    std::vector<BYTE> request(sizeof(head) + head.connectBytes);
    memcpy(request.data(), &head, sizeof(head));
    memcpy(request.data() + sizeof(head), connect, head.connectBytes);
    HANDLE handle = CreateFileW(path, access, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    error = Ask(handle, IOCTL_HBX_KMD_CREATE_PIN, request.data(),
                static_cast<DWORD>(request.size()), nullptr, 0);
    if (error != ERROR_SUCCESS) {
        CloseHandle(handle);
        return error;
    }
    *pin = handle;
    return ERROR_SUCCESS;
}
