#pragma once
// An open kernel handle (a filter or a pin), owned, with synchronous KS
// property requests on it.
#include <windows.h>

#include <ks.h>

#include <memory>

#include "platform/device_handle.h"

class CKsIrpTarget {
public:
    CKsIrpTarget() = default;
    CKsIrpTarget(const CKsIrpTarget&) = delete;
    CKsIrpTarget& operator=(const CKsIrpTarget&) = delete;

    // One IOCTL_KS_PROPERTY request, waited for. A size query (outSize 0)
    // answered with ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER succeeds with
    // the needed size in *returned.
    //
    // A pending request is awaited for kPropertyWaitMs, then cancelled and
    // awaited kPropertyCancelWaitMs more: a device that stops answering must
    // not hold the host's stop, or the process's unload, for ever. A request
    // not given back even then keeps its memory (never the caller's buffers)
    // for good; *kept says so.
    static HRESULT SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned);
    static HRESULT SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned, bool* kept);

    // A variable-size property get on this handle. On success *buffer holds the
    // answer (none when the device's answer is empty) and *bytes its size.
    HRESULT QueryPropertyBuffer(REFGUID set, ULONG id, std::unique_ptr<BYTE[]>* buffer,
                                ULONG* bytes);
    // A fixed-size property get; fails unless the answer fills the value.
    HRESULT ReadPropertyValue(REFGUID set, ULONG id, void* value, ULONG size);
    // A fixed-size property set; KS carries the value in the output buffer.
    HRESULT WritePropertyValue(REFGUID set, ULONG id, void* value, ULONG size);

    // Closed with the object; INVALID_HANDLE_VALUE while none is open.
    CDeviceHandle m_handle;
    // The device kept a request of this handle: later sets fail at once.
    bool m_requestKept = false;
};

// True for a handle that refers to an open object.
inline bool IsOpenHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// How long a property request may take before it is cancelled, and how long
// its cancel may take. A state change the device does not make in a second
// it does not make at all.
constexpr DWORD kPropertyWaitMs = 1000;
constexpr DWORD kPropertyCancelWaitMs = 250;

// An answer larger than this is not a property answer a filter gives.
constexpr ULONG kMaxPropertyAnswerBytes = 1024 * 1024;
