#include "ks/audpin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "diagnostics/ks_trace.h"
#include "ks/answer.h"
#include "ks/audfilter.h"
#include "ks/list.h"
#include "ks/records.h"

namespace {

bool IsWaveFormatTagGuid(const GUID& guid)
{
    // Only the low 16 bits of the first field (the tag) may differ.
    return memcmp(reinterpret_cast<const BYTE*>(&guid) + 2,
                  reinterpret_cast<const BYTE*>(&KSDATAFORMAT_SUBTYPE_WAVEFORMATEX) + 2,
                  sizeof(GUID) - 2) == 0;
}

bool IsAcceptableSubFormat(const GUID& guid)
{
    return IsWaveFormatTagGuid(guid) || IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_PCM) ||
           IsEqualGUID(guid, GUID_NULL);
}

ULONG WaveFormatBytes(const WAVEFORMATEX* pwfx)
{
    return pwfx->wFormatTag == WAVE_FORMAT_PCM ? kWaveFormatExBytes
                                               : kWaveFormatExBytes + pwfx->cbSize;
}

}  // namespace

CKsAudPin::CKsAudPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsPin(pFilter, nId, phr), m_pAudFilter(pFilter)
{
    if (FAILED(*phr))
        return;
    m_cbPinCreate = kInitialPinConnectBytes;
    m_pksPinCreate.reset(new (std::nothrow) BYTE[m_cbPinCreate]());
    if (!m_pksPinCreate) {
        m_cbPinCreate = 0;
        KsTrace(KSTRACE_FAILURE, L"Failed to allocate m_pksPinCreate");
        *phr = E_OUTOFMEMORY;
        return;
    }
    auto* connect = reinterpret_cast<KSPIN_CONNECT*>(m_pksPinCreate.get());
    connect->Interface.Set = KSINTERFACESETID_Standard;
    connect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect->Interface.Flags = 0;
    connect->Medium.Set = KSMEDIUMSETID_Standard;
    connect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect->Medium.Flags = 0;
    connect->PinId = m_nId;
    connect->PinToHandle = nullptr;
    connect->Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect->Priority.PrioritySubClass = kPinPrioritySubClass;

    m_pksDataFormatWfx = reinterpret_cast<KSDATAFORMAT*>(m_pksPinCreate.get() + kDataFormatOffset);
    m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + kWaveFormatExBytes;
    m_pksDataFormatWfx->Flags = 0;
    m_pksDataFormatWfx->Reserved = 0;
    m_pksDataFormatWfx->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    m_pksDataFormatWfx->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    m_pksDataFormatWfx->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;

    *phr = CollectAudioRanges();
}

CKsAudPin::~CKsAudPin()
{
    m_listAudioRanges.clear();
    m_pWaveFormat.reset();
}

HRESULT CKsAudPin::CollectAudioRanges()
{
    m_listAudioRanges.clear();

    bool standardInterface = false;
    for (ULONG i = 0; i < m_cInterfaces && !standardInterface; ++i) {
        KSPIN_INTERFACE item;
        memcpy(&item, m_pInterfaces + i, sizeof(item));
        standardInterface = IsEqualGUID(item.Set, KSINTERFACESETID_Standard) &&
                            item.Id == KSINTERFACE_STANDARD_STREAMING;
    }
    if (!standardInterface) {
        KsTrace(KSTRACE_FAILURE, L"No standard streaming interfaces on the pin");
        return E_FAIL;
    }

    bool standardMedium = false;
    for (ULONG i = 0; i < m_cMediums && !standardMedium; ++i) {
        KSPIN_MEDIUM item;
        memcpy(&item, m_pMediums + i, sizeof(item));
        standardMedium = IsEqualGUID(item.Set, KSMEDIUMSETID_Standard) && item.Id == 0;
    }
    if (!standardMedium) {
        KsTrace(KSTRACE_FAILURE, L"No standard streaming mediums on the pin");
        return E_FAIL;
    }

    HRESULT hr = S_OK;
    bool acceptableMet = false;
    const BYTE* cursor = reinterpret_cast<const BYTE*>(m_pDataRanges);
    ULONG remaining = m_cbDataRanges;
    const KSDATARANGE* range = nullptr;
    // The walk ends at the count, or earlier at a range that would cross the
    // end of the answer.
    for (ULONG i = 0; i < m_cDataRanges && NextDataRange(&cursor, &remaining, &range); ++i) {
        KSDATARANGE head;
        memcpy(&head, range, sizeof(head));
        if (!acceptableMet) {
            if (!IsAcceptableSubFormat(head.SubFormat))
                continue;
            acceptableMet = true;
        }
        // An audio range too short for KSDATARANGE_AUDIO is passed over.
        if (!IsEqualGUID(head.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
            head.FormatSize < sizeof(KSDATARANGE_AUDIO))
            continue;
        std::unique_ptr<KSDATARANGE_AUDIO> copy(new (std::nothrow) KSDATARANGE_AUDIO);
        if (!copy) {
            KsTrace(KSTRACE_FAILURE, L"Unable to allocate memory to save datarange in");
            hr = E_OUTOFMEMORY;
            continue;
        }
        memcpy(copy.get(), range, sizeof(KSDATARANGE_AUDIO));
        if (!AppendEntry(m_listAudioRanges, std::move(copy))) {
            KsTrace(KSTRACE_FAILURE, L"Unable to allocate list entry to save datarange in");
            hr = E_OUTOFMEMORY;
        }
    }
    if (!acceptableMet) {
        KsTrace(KSTRACE_FAILURE, L"No audio dataranges on the pin");
        return E_FAIL;
    }
    return hr;
}

bool CKsAudPin::AcceptsWaveFormat(const WAVEFORMATEX* pwfx) const
{
    if (pwfx == nullptr)
        return false;
    GUID wanted;
    if (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible part must be there before its SubFormat is read.
        if (pwfx->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        wanted = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pwfx)->SubFormat;
    } else {
        wanted = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
        wanted.Data1 = pwfx->wFormatTag;
    }
    for (const std::unique_ptr<KSDATARANGE_AUDIO>& range : m_listAudioRanges) {
        const KSDATAFORMAT& format = range->DataRange;
        if (!IsEqualGUID(format.MajorFormat, GUID_NULL) &&
            !IsEqualGUID(format.MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
            continue;
        if (!IsEqualGUID(format.SubFormat, GUID_NULL) && !IsEqualGUID(format.SubFormat, wanted))
            continue;
        if (!IsEqualGUID(format.Specifier, GUID_NULL) &&
            !IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            continue;
        if (range->MaximumChannels < pwfx->nChannels)
            continue;
        if (pwfx->wBitsPerSample < range->MinimumBitsPerSample ||
            pwfx->wBitsPerSample > range->MaximumBitsPerSample)
            continue;
        if (pwfx->nSamplesPerSec < range->MinimumSampleFrequency ||
            pwfx->nSamplesPerSec > range->MaximumSampleFrequency)
            continue;
        return true;
    }
    return false;
}

HRESULT CKsAudPin::ApplyWaveFormat(const WAVEFORMATEX* pwfx)
{
    if (pwfx == nullptr || m_pksDataFormatWfx == nullptr) {
        KsTrace(KSTRACE_FAILURE, L"pwfx or m_pksDataFormatWfx are NULL");
        return E_FAIL;
    }
    const ULONG n = WaveFormatBytes(pwfx);
    const ULONG wanted = kWaveFormatOffset + n;
    if (m_cbPinCreate != wanted) {
        std::unique_ptr<BYTE[]> request(new (std::nothrow) BYTE[wanted]());
        if (!request) {
            KsTrace(KSTRACE_FAILURE, L"Unable to allocate KSPIN_CONNECT structure");
            return E_OUTOFMEMORY;
        }
        memcpy(request.get(), m_pksPinCreate.get(), std::min(wanted, m_cbPinCreate));
        m_pksPinCreate = std::move(request);
        m_cbPinCreate = wanted;
        m_pksDataFormatWfx = reinterpret_cast<KSDATAFORMAT*>(m_pksPinCreate.get() + kDataFormatOffset);
        m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + n;
    }
    memcpy(m_pksPinCreate.get() + kWaveFormatOffset, pwfx, n);
    m_pksDataFormatWfx->SampleSize =
        static_cast<ULONG>(pwfx->nChannels * pwfx->wBitsPerSample / 8) & 0xFFFFu;

    m_pWaveFormat.reset(new (std::nothrow) BYTE[n]);
    m_cbWaveFormat = m_pWaveFormat ? n : 0;
    if (m_pWaveFormat)
        memcpy(m_pWaveFormat.get(), pwfx, n);
    return S_OK;
}

CKsAudRenPin::CKsAudRenPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsAudPin(pFilter, nId, phr)
{
    m_pinKind = KS_PIN_RENDER;
}

CKsAudRenPin::~CKsAudRenPin() = default;

CKsAudCapPin::CKsAudCapPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsAudPin(pFilter, nId, phr)
{
    m_pinKind = KS_PIN_CAPTURE;
}

CKsAudCapPin::~CKsAudCapPin() = default;
