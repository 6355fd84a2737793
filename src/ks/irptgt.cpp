#include "ks/irptgt.h"

#include <cstring>
#include <new>

#include "diagnostics/ks_trace.h"
#include "diagnostics/log.h"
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

// One request's own memory: the record, the event and copies of both
// buffers (KS property requests are METHOD_NEITHER, so the device reads and
// writes the caller's buffers themselves). A request the device never gives
// back keeps this block for good, never the caller's stack.
struct PropertyRequest {
    OVERLAPPED overlapped;
    HANDLE event;
    ULONG inSize;
    ULONG outSize;
    BYTE* In() { return reinterpret_cast<BYTE*>(this + 1); }
    BYTE* Out() { return In() + inSize; }
};

// Closes the event and frees the block.
struct FreePropertyRequest {
    void operator()(PropertyRequest* request) const
    {
        if (request->event != nullptr)
            CloseHandle(request->event);
        ::operator delete(request);
    }
};
using PropertyRequestPtr = std::unique_ptr<PropertyRequest, FreePropertyRequest>;

PropertyRequestPtr NewPropertyRequest(ULONG inSize, ULONG outSize)
{
    const size_t bytes = sizeof(PropertyRequest) + static_cast<size_t>(inSize) + outSize;
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, bytes);
    PropertyRequestPtr request(static_cast<PropertyRequest*>(memory));
    request->inSize = inSize;
    request->outSize = outSize;
    return request;
}

// Waits for a pending request within the bound, then cancels it and waits a
// little more. Answers false when even the cancel went unanswered.
bool AwaitPropertyRequest(HANDLE handle, PropertyRequest* request, DWORD* wait)
{
    *wait = WaitForSingleObject(request->event, kPropertyWaitMs);
    if (*wait != WAIT_TIMEOUT)
        return true;
    LogLine(L"KS - property request not answered in %u ms, cancelled", kPropertyWaitMs);
    Device().cancelIo(handle);
    if (WaitForSingleObject(request->event, kPropertyCancelWaitMs) == WAIT_OBJECT_0)
        return true;
    return false;
}

}  // namespace

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                                ULONG* returned)
{
    bool kept = false;
    return SyncIoctl(handle, in, inSize, out, outSize, returned, &kept);
}

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, void* in, ULONG inSize, void* out, ULONG outSize,
                                ULONG* returned, bool* kept)
{
    ULONG local = 0;
    if (returned == nullptr)
        returned = &local;
    *kept = false;
    if (!IsOpenHandle(handle)) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl Invalid Handle");
        return E_FAIL;
    }
    if (in == nullptr)
        inSize = 0;
    if (out == nullptr)
        outSize = 0;
    PropertyRequestPtr request = NewPropertyRequest(inSize, outSize);
    if (!request)
        return E_OUTOFMEMORY;
    request->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (request->event == nullptr) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl CreateEvent failed");
        return E_OUTOFMEMORY;
    }
    if (inSize != 0)
        std::memcpy(request->In(), in, inSize);
    if (outSize != 0)
        std::memcpy(request->Out(), out, outSize);
    // The low bit keeps the completion off any completion port of the handle.
    request->overlapped.hEvent =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(request->event) | 1);

    DWORD bytes = 0;
    HRESULT hr = S_OK;
    if (Device().deviceIoControl(handle, IOCTL_KS_PROPERTY, inSize != 0 ? request->In() : nullptr,
                                 inSize, outSize != 0 ? request->Out() : nullptr, outSize, &bytes,
                                 &request->overlapped)) {
        *returned = bytes;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD wait = WAIT_FAILED;
            if (!AwaitPropertyRequest(handle, request.get(), &wait)) {
                // The device still holds the request and may write into it
                // at any time: its memory and event stay with it for good.
                LogLine(L"KS - property request not answered after its cancel, its memory is kept");
                KsTrace(KSTRACE_FAILURE,
                        L"CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08x", wait);
                *returned = 0;
                *kept = true;
                static_cast<void>(request.release());
                return E_FAIL;
            }
            if (wait != WAIT_OBJECT_0) {
                KsTrace(KSTRACE_FAILURE,
                        L"CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08x", wait);
                *returned = 0;
                hr = E_FAIL;
            } else if (GetOverlappedResult(handle, &request->overlapped, &bytes, FALSE)) {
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
    if (outSize != 0)
        std::memcpy(out, request->Out(), outSize);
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
    HRESULT hr = SyncIoctl(m_handle.Get(), &property, sizeof(property), nullptr, 0, &needed);
    if (FAILED(hr) || needed == 0)
        return hr;
    if (needed > kMaxPropertyAnswerBytes)
        return E_FAIL;
    std::unique_ptr<BYTE[]> answer(new (std::nothrow) BYTE[needed]());
    if (!answer)
        return E_OUTOFMEMORY;
    ULONG got = 0;
    hr = SyncIoctl(m_handle.Get(), &property, sizeof(property), answer.get(), needed, &got);
    *buffer = std::move(answer);
    *bytes = got;
    return hr;
}

HRESULT CKsIrpTarget::ReadPropertyValue(REFGUID set, ULONG id, void* value, ULONG size)
{
    if (m_requestKept) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl the device keeps an earlier request");
        return E_FAIL;
    }
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG got = 0;
    bool kept = false;
    HRESULT hr = SyncIoctl(m_handle.Get(), &property, sizeof(property), value, size, &got, &kept);
    if (kept)
        m_requestKept = true;
    if (SUCCEEDED(hr) && got != size)
        hr = E_FAIL;  // a short answer leaves part of the value unread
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
    // A device that kept a request of this handle no longer answers it:
    // another wait would only add its bound to every later call.
    if (m_requestKept) {
        KsTrace(KSTRACE_FAILURE, L"CKsIrpTarget::SyncIoctl the device keeps an earlier request");
        return E_FAIL;
    }
    bool kept = false;
    const HRESULT hr =
        SyncIoctl(m_handle.Get(), property.get(), sizeof(KSPROPERTY), value, size, nullptr, &kept);
    if (kept)
        m_requestKept = true;
    return hr;
}
