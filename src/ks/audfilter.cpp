#include "ks/audfilter.h"

#include <new>

#include "diagnostics/ks_trace.h"
#include "ks/audpin.h"
#include "ks/list.h"
#include "ks/records.h"

namespace {

// Audio filters create only audio pins, so their sorting lists hold nothing else.
CKsAudPin* AsAudioPin(CKsPin* pin)
{
    return static_cast<CKsAudPin*>(pin);
}

std::unique_ptr<CKsAudPin> CreateAudioPin(CKsAudFilter* filter, ULONG id, ULONG communication,
                                          ULONG dataFlow, HRESULT* hr)
{
    if (communication == kCommunicationSink && dataFlow == kDataFlowIn)
        return std::unique_ptr<CKsAudPin>(new (std::nothrow) CKsAudRenPin(filter, id, hr));
    if (communication == kCommunicationSink && dataFlow == kDataFlowOut)
        return std::unique_ptr<CKsAudPin>(new (std::nothrow) CKsAudCapPin(filter, id, hr));
    return std::unique_ptr<CKsAudPin>(new (std::nothrow) CKsAudPin(filter, id, hr));
}

// Handles carry 32 significant bits on both architectures.
unsigned HandleText(HANDLE handle)
{
    return static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(handle));
}

}  // namespace

CKsAudFilter::CKsAudFilter(const wchar_t* pszName, HRESULT* phr) : CKsFilter(pszName, phr) {}

HRESULT CKsAudFilter::BuildPinList()
{
    ULONG count = 0;
    if (!ReadPinTypeCount(&count))
        KsTrace(KSTRACE_FAILURE, L"Failed to retrieve count of pins in audio filter");
    bool outOfMemory = false;
    for (ULONG id = 0; id < count && !outOfMemory; ++id) {
        ULONG communication = 0;
        if (FAILED(QueryPinValue(id, KSPROPERTY_PIN_COMMUNICATION, &communication,
                                 sizeof(communication)))) {
            KsTrace(KSTRACE_FAILURE,
                    L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION");
            continue;
        }
        if (communication != kCommunicationSink && communication != kCommunicationSource &&
            communication != kCommunicationBoth) {
            KsTrace(KSTRACE_FAILURE, L"Pin communication value doesn't make sense");
            continue;
        }
        ULONG dataFlow = 0;
        if (FAILED(QueryPinValue(id, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof(dataFlow)))) {
            KsTrace(KSTRACE_FAILURE, L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW");
            continue;
        }
        HRESULT hr = S_OK;
        std::unique_ptr<CKsAudPin> pin = CreateAudioPin(this, id, communication, dataFlow, &hr);
        if (!pin) {
            KsTrace(KSTRACE_FAILURE, L"Failed to create audio pin");
            outOfMemory = true;
            break;
        }
        if (FAILED(hr))
            continue;  // the pin's own messages say why
        std::unique_ptr<CKsPin> owned(pin.release());
        if (!AppendEntry(m_listPins, std::move(owned))) {
            KsTrace(KSTRACE_FAILURE, L"Unable to allocate list entry to save pin in");
            outOfMemory = true;
        }
    }
    if (outOfMemory) {
        KsTrace(KSTRACE_FAILURE, L"Ran out of memory enumerating pins - deleting all pins");
        m_listPins.clear();
        return E_OUTOFMEMORY;
    }
    SortPins();
    if (m_listRenderSinkPins.empty() && m_listCaptureSourcePins.empty() &&
        m_listCaptureSinkPins.empty() && m_listRenderSourcePins.empty()) {
        KsTrace(KSTRACE_FAILURE, L"No valid pins found on the filter");
        return E_FAIL;
    }
    return S_OK;
}

CKsAudRenFilter::CKsAudRenFilter(const wchar_t* pszName, HRESULT* phr)
    : CKsAudFilter(pszName, phr)
{
    m_filterKind = KS_FILTER_RENDER;
}

std::unique_ptr<CKsAudPin> CKsAudRenFilter::OpenRenderPin(const WAVEFORMATEX* pwfx)
{
    CKsAudPin* chosen = nullptr;
    CKsAudPin* candidate = nullptr;
    for (CKsPin* pin : m_listRenderSinkPins) {
        if (AsAudioPin(pin)->AcceptsWaveFormat(pwfx)) {
            candidate = AsAudioPin(pin);
            break;
        }
    }
    if (candidate == nullptr) {
        KsTrace(KSTRACE_NOTHING_FOUND,
                L"Could not find a Render pin that supports the given wave format");
    } else if (FAILED(candidate->ApplyWaveFormat(pwfx))) {
        KsTrace(KSTRACE_FAILURE,
                L"Failed to set Render Pin format - the pin lied about its supported formats");
    } else if (FAILED(candidate->Instantiate(false))) {
        KsTrace(KSTRACE_FAILURE, L"Failed to instantiate Render Pin");
    } else {
        KsTrace(KSTRACE_NOTE, L"Successfully instantiated Render Pin.  Handle = 0x%08x",
                HandleText(candidate->m_handle.Get()));
        chosen = candidate;
    }
    // Fallback: every render-sink pin in order, without the support test.
    for (size_t i = 0; chosen == nullptr && i < m_listRenderSinkPins.size(); ++i) {
        CKsAudPin* pin = AsAudioPin(m_listRenderSinkPins[i]);
        if (SUCCEEDED(pin->ApplyWaveFormat(pwfx)) && SUCCEEDED(pin->Instantiate(false)))
            chosen = pin;
    }
    if (chosen == nullptr)
        return nullptr;
    // Render-sink pins of an audio filter are audio pins (CreateAudioPin).
    return std::unique_ptr<CKsAudPin>(static_cast<CKsAudPin*>(DetachPin(chosen).release()));
}

CKsAudCapFilter::CKsAudCapFilter(const wchar_t* pszName, HRESULT* phr)
    : CKsAudFilter(pszName, phr)
{
    m_filterKind = KS_FILTER_CAPTURE;
}

CKsAudPin* CKsAudCapFilter::OpenCapturePin(const WAVEFORMATEX* pwfx)
{
    CKsAudPin* candidate = nullptr;
    for (CKsPin* pin : m_listCaptureSinkPins) {
        if (AsAudioPin(pin)->AcceptsWaveFormat(pwfx)) {
            candidate = AsAudioPin(pin);
            break;
        }
    }
    if (candidate == nullptr) {
        KsTrace(KSTRACE_FAILURE,
                L"Could not find a Capture pin that supports the given wave format");
        return nullptr;
    }
    if (FAILED(candidate->ApplyWaveFormat(pwfx))) {
        KsTrace(KSTRACE_FAILURE, L"Failed to set Capture Pin format");
        return nullptr;
    }
    if (FAILED(candidate->Instantiate(false))) {
        KsTrace(KSTRACE_FAILURE, L"Failed to instantiate Capture Pin");
        return nullptr;
    }
    KsTrace(KSTRACE_NOTE, L"Successfully instantiated Capture Pin.  Handle = 0x%08x",
            HandleText(candidate->m_handle.Get()));
    return candidate;
}
