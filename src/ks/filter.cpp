#include "ks/filter.h"

#include <cstring>
#include <new>

#include "diagnostics/ks_trace.h"
#include "ks/answer.h"
#include "ks/list.h"
#include "ks/pin.h"
#include "ks/records.h"
#include "platform/device_calls.h"

CKsFilter::CKsFilter(const wchar_t* pszName, HRESULT* phr)
{
    if (pszName == nullptr) {
        KsTrace(KSTRACE_FAILURE, L"pszName cannot be NULL");
        *phr = E_INVALIDARG;
        return;
    }
    // At most MAX_PATH - 1 characters, always terminated.
    size_t i = 0;
    for (; i + 1 < MAX_PATH && pszName[i] != L'\0'; ++i)
        m_szFilterName[i] = pszName[i];
    m_szFilterName[i] = L'\0';
    *phr = S_OK;
}

CKsFilter::~CKsFilter()
{
    // The pins go before the filter's handle closes (with the base).
    ReleaseLists();
}

HRESULT CKsFilter::Instantiate()
{
    m_handle.Reset(Device().createFile(m_szFilterName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                       nullptr));
    if (!m_handle) {
        KsTrace(KSTRACE_FAILURE,
                L"CKsFilter::Instantiate: CreateFile failed for device %s.  ErrorCode = 0x%08x",
                m_szFilterName, GetLastError());
        m_handle.Reset();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKsFilter::LoadTopologyNodes()
{
    m_listNodes.clear();
    std::unique_ptr<BYTE[]> answer;
    ULONG bytes = 0;
    HRESULT hr = QueryPropertyBuffer(kPropsetTopology, KSPROPERTY_TOPOLOGY_NODES, &answer,
                                     &bytes);
    if (FAILED(hr)) {
        KsTrace(KSTRACE_NOTHING_FOUND,
                L"Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES");
        return hr;
    }
    if (!answer)
        return hr;
    KsItemList list;
    if (!ReadMultipleItem(answer.get(), bytes, sizeof(GUID), &list))
        return E_FAIL;
    KSMULTIPLE_ITEM header;
    memcpy(&header, answer.get(), sizeof(header));
    for (ULONG i = 0; i < list.count; ++i) {
        std::unique_ptr<KsTopologyNode> node(new (std::nothrow) KsTopologyNode());
        if (!node)
            continue;
        node->nodeId = i;
        memcpy(&node->nodeType, list.items + i * sizeof(GUID), sizeof(GUID));
        if (!AppendEntry(m_listNodes, std::move(node)))
            hr = E_OUTOFMEMORY;
    }
    // A count beyond the answer's items ends here too: the list is not whole.
    if (m_listNodes.size() != header.Count) {
        hr = E_FAIL;
        m_listNodes.clear();
    }
    return hr;
}

bool CKsFilter::ReadPinTypeCount(ULONG* count)
{
    ULONG answer = 0;
    *count = 0;
    if (FAILED(QueryPinValue(0, KSPROPERTY_PIN_CTYPES, &answer, sizeof(answer))))
        return false;
    if (answer > kMaxPinTypes) {
        KsTrace(KSTRACE_FAILURE, L"The filter reports %lu pin types: only the first %lu are read",
                answer, kMaxPinTypes);
        answer = kMaxPinTypes;
    }
    *count = answer;
    return true;
}

HRESULT CKsFilter::BuildPinList()
{
    ULONG count = 0;
    if (ReadPinTypeCount(&count)) {
        for (ULONG id = 0; id < count; ++id) {
            HRESULT hr = S_OK;
            std::unique_ptr<CKsPin> pin(new (std::nothrow) CKsPin(this, id, &hr));
            if (!pin) {
                KsTrace(KSTRACE_FAILURE, L"Failed to create pin");
                continue;
            }
            if (FAILED(hr)) {
                KsTrace(KSTRACE_FAILURE, L"Failed to construct pin");
                continue;
            }
            if (!AppendEntry(m_listPins, std::move(pin)))
                KsTrace(KSTRACE_FAILURE, L"Failed to add pin to list");
        }
    }
    HRESULT hr = SortPins();
    if (m_listRenderSinkPins.empty() && m_listCaptureSourcePins.empty() &&
        m_listCaptureSinkPins.empty() && m_listRenderSourcePins.empty() &&
        m_listNoCommPins.empty()) {
        KsTrace(KSTRACE_FAILURE, L"Filter is not viable. It has no pins.");
        return E_FAIL;
    }
    return hr;
}

HRESULT CKsFilter::ReleaseLists()
{
    m_listNodes.clear();
    m_listPins.clear();
    m_listRenderSinkPins.clear();
    m_listCaptureSourcePins.clear();
    m_listCaptureSinkPins.clear();
    m_listRenderSourcePins.clear();
    m_listNoCommPins.clear();
    return S_OK;
}

HRESULT CKsFilter::SortPins()
{
    HRESULT hr = S_OK;
    for (const std::unique_ptr<CKsPin>& owned : m_listPins) {
        CKsPin* pin = owned.get();
        const bool in = pin->m_dataFlow == kDataFlowIn;
        bool filed = true;
        switch (pin->m_communication) {
        case kCommunicationSink:
            filed = AppendEntry(in ? m_listRenderSinkPins : m_listCaptureSinkPins, pin);
            break;
        case kCommunicationSource:
            filed = AppendEntry(in ? m_listRenderSourcePins : m_listCaptureSourcePins, pin);
            break;
        case kCommunicationBoth: {
            const bool sink = AppendEntry(in ? m_listRenderSinkPins : m_listCaptureSinkPins, pin);
            const bool source =
                AppendEntry(in ? m_listRenderSourcePins : m_listCaptureSourcePins, pin);
            filed = sink && source;
            break;
        }
        case kCommunicationNone:
            filed = AppendEntry(m_listNoCommPins, pin);
            break;
        default:
            KsTrace(KSTRACE_NOTE, L"Pin communication type not recognized");
            break;
        }
        if (!filed) {
            hr = E_OUTOFMEMORY;
            break;
        }
    }
    return hr;
}

HRESULT CKsFilter::QueryPinValue(ULONG pinId, ULONG property, void* value, ULONG size,
                                 ULONG* returned)
{
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = property;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    request.Reserved = 0;
    ULONG bytes = 0;
    HRESULT hr = SyncIoctl(m_handle.Get(), &request, sizeof(request), value, size, &bytes);
    if (returned != nullptr)
        *returned = bytes;
    else if (SUCCEEDED(hr) && bytes != size)
        hr = E_FAIL;  // a short answer would leave part of the value unread
    // A device may have written into the value before it failed, or beyond
    // what it reported: none of that is an answer.
    if (value == nullptr)
        return hr;
    if (FAILED(hr))
        memset(value, 0, size);
    else if (returned != nullptr && bytes < size)
        memset(static_cast<BYTE*>(value) + bytes, 0, size - bytes);
    return hr;
}

HRESULT CKsFilter::QueryPinBuffer(ULONG pinId, ULONG property, std::unique_ptr<BYTE[]>* buffer,
                                  ULONG* bytes)
{
    *bytes = 0;
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = property;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    ULONG needed = 0;
    HRESULT hr = SyncIoctl(m_handle.Get(), &request, sizeof(request), nullptr, 0, &needed);
    if (FAILED(hr))
        return hr;
    if (needed == 0 || needed > kMaxPropertyAnswerBytes)
        return E_FAIL;
    std::unique_ptr<BYTE[]> answer(new (std::nothrow) BYTE[needed]());
    if (!answer)
        return E_OUTOFMEMORY;
    ULONG got = 0;
    hr = SyncIoctl(m_handle.Get(), &request, sizeof(request), answer.get(), needed, &got);
    *buffer = std::move(answer);
    *bytes = got;
    return hr;
}

std::unique_ptr<CKsPin> CKsFilter::DetachPin(CKsPin* pin)
{
    std::unique_ptr<CKsPin> detached;
    for (auto it = m_listPins.begin(); it != m_listPins.end(); ++it) {
        if (it->get() == pin) {
            detached = std::move(*it);
            m_listPins.erase(it);
            break;
        }
    }
    // The filter keeps no pointer to a pin it no longer owns.
    RemoveEntry(m_listRenderSinkPins, pin);
    RemoveEntry(m_listCaptureSourcePins, pin);
    RemoveEntry(m_listCaptureSinkPins, pin);
    RemoveEntry(m_listRenderSourcePins, pin);
    RemoveEntry(m_listNoCommPins, pin);
    return detached;
}
