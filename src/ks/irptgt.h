#pragma once
// An open kernel handle (a filter or a pin) with synchronous KS property
// requests on it.
#include <windows.h>

#include <ks.h>

#include <memory>

class CKsIrpTarget {
public:
    CKsIrpTarget() = default;
    CKsIrpTarget(const CKsIrpTarget&) = delete;
    CKsIrpTarget& operator=(const CKsIrpTarget&) = delete;

    // One IOCTL_KS_PROPERTY request, waited for. A size query (outSize 0)
    // answered with ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER succeeds with
    // the needed size in *returned.
    static HRESULT SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned);

    // A variable-size property get on this handle. On success *buffer holds the
    // answer (none when the device's answer is empty) and *bytes its size.
    HRESULT QueryPropertyBuffer(REFGUID set, ULONG id, std::unique_ptr<BYTE[]>* buffer,
                                ULONG* bytes);
    // A fixed-size property set; KS carries the value in the output buffer.
    HRESULT WritePropertyValue(REFGUID set, ULONG id, void* value, ULONG size);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// True for a handle that refers to an open object.
inline bool IsOpenHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// An answer larger than this is not a property answer a filter gives.
constexpr ULONG kMaxPropertyAnswerBytes = 1024 * 1024;
