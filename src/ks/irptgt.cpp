#include "ks/irptgt.h"

#include <new>

#include "diagnostics/ks_trace.h"
#include "platform/device_calls.h"

namespace {

// Size queries and short buffers come back as one of these two.
bool IsSizeAnswer(DWORD error)
{
    return error == ERROR_MORE_DATA || error == ERROR_INSUFFICIENT_BUFFER;
}

HRESULT DecideError(DWORD error, ULONG outSize, ULONG* returned)
{
    if (IsSizeAnswer(error) && outSize == 0)
        return S_OK;  // the needed size is in *returned
    *returned = 0;
    return E_FAIL;
}

}  // namespace

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                                ULONG* returned)
{
    ULONG local = 0;
    if (returned == nullptr)
        returned = &local;
    if (!IsOpenHandle(handle)) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl Invalid Handle");
        return E_FAIL;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl CreateEvent failed");
        return E_OUTOFMEMORY;
    }
    OVERLAPPED overlapped = {};
    // The low bit keeps the completion off any completion port of the handle.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);

    DWORD bytes = 0;
    HRESULT hr = S_OK;
    if (Device().deviceIoControl(handle, IOCTL_KS_PROPERTY, in, inSize, out, outSize, &bytes,
                                 &overlapped)) {
        *returned = bytes;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD wait = WaitForSingleObject(event, INFINITE);
            if (wait != WAIT_OBJECT_0) {
                KsTrace(KSTRACE_FAILURE,
                        L"CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08x", wait);
                *returned = 0;
                hr = E_FAIL;
            } else if (GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) {
                // A request that completed later is judged like one answered at once.
                *returned = bytes;
            } else {
                *returned = bytes;
                hr = DecideError(GetLastError(), outSize, returned);
            }
        } else {
            *returned = bytes;
            hr = DecideError(error, outSize, returned);
        }
    }
    // A device cannot have written more than the buffer it was given.
    if (SUCCEEDED(hr) && outSize != 0 && *returned > outSize) {
        *returned = 0;
        hr = E_FAIL;
    }
    CloseHandle(event);
    return hr;
}

HRESULT CKsIrpTarget::QueryPropertyBuffer(REFGUID set, ULONG id, std::unique_ptr<BYTE[]>* buffer,
                                          ULONG* bytes)
{
    *bytes = 0;
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG needed = 0;
    HRESULT hr = SyncIoctl(m_handle, &property, sizeof(property), nullptr, 0, &needed);
    if (FAILED(hr) || needed == 0)
        return hr;
    if (needed > kMaxPropertyAnswerBytes)
        return E_FAIL;
    std::unique_ptr<BYTE[]> answer(new (std::nothrow) BYTE[needed]());
    if (!answer)
        return E_OUTOFMEMORY;
    ULONG got = 0;
    hr = SyncIoctl(m_handle, &property, sizeof(property), answer.get(), needed, &got);
    *buffer = std::move(answer);
    *bytes = got;
    return hr;
}

HRESULT CKsIrpTarget::WritePropertyValue(REFGUID set, ULONG id, void* value, ULONG size)
{
    std::unique_ptr<KSPROPERTY> property(new (std::nothrow) KSPROPERTY());
    if (!property)
        return E_OUTOFMEMORY;
    property->Set = set;
    property->Id = id;
    property->Flags = KSPROPERTY_TYPE_SET;
    return SyncIoctl(m_handle, property.get(), sizeof(KSPROPERTY), value, size, nullptr);
}
