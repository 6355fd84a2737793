#include "ks/pin.h"

#include "diagnostics/ks_trace.h"
#include "ks/answer.h"
#include "ks/filter.h"
#include "ks/records.h"
#include "platform/device_calls.h"

namespace {

// One list answer (interfaces, mediums, data ranges) read into the pin.
struct ListRead {
    ULONG property;
    ULONG itemSize;  // 0: items of varying size
    const wchar_t* failure;
};

HRESULT ResultOfCreatePin(DWORD code)
{
    if (code == ERROR_SUCCESS)
        return S_OK;
    const LONG value = static_cast<LONG>(code);
    HRESULT hr;
    if (value > 0)
        hr = static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
    else
        hr = static_cast<HRESULT>(value);
    return FAILED(hr) ? hr : E_FAIL;
}

}  // namespace

CKsPin::CKsPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr) : m_nId(nId), m_pFilter(pFilter)
{
    *phr = ReadPinProperties();
}

CKsPin::~CKsPin()
{
    // Stopped before its handle closes (with the base).
    if (m_handle)
        CKsPin::SetPinState(KSSTATE_STOP);
}

HRESULT CKsPin::ReadPinProperties()
{
    bool allRead = true;
    auto value = [&](ULONG property, void* into, ULONG size, const wchar_t* failure) {
        if (FAILED(m_pFilter->QueryPinValue(m_nId, property, into, size))) {
            KsTrace(KSTRACE_PIN_PROPERTY, failure, m_nId);
            allRead = false;
        }
    };
    auto list = [&](const ListRead& read, std::unique_ptr<BYTE[]>* answer, ULONG* count,
                    const BYTE** items, ULONG* bytes) {
        ULONG answerBytes = 0;
        KsItemList parsed;
        if (FAILED(m_pFilter->QueryPinBuffer(m_nId, read.property, answer, &answerBytes)) ||
            !ReadMultipleItem(answer->get(), answerBytes, read.itemSize, &parsed)) {
            answer->reset();
            KsTrace(KSTRACE_PIN_PROPERTY, read.failure, m_nId);
            allRead = false;
            return;
        }
        *count = parsed.count;
        *items = parsed.items;
        if (bytes != nullptr)
            *bytes = parsed.bytes;
    };

    value(KSPROPERTY_PIN_COMMUNICATION, &m_communication, sizeof(m_communication),
          L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION on PinID: %d");

    const BYTE* items = nullptr;
    list({KSPROPERTY_PIN_INTERFACES, sizeof(KSPIN_INTERFACE),
          L"Failed to retrieve pin property KSPROPETY_PIN_INTERFACES on PinID: %d"},
         &m_pInterfacesAnswer, &m_cInterfaces, &items, nullptr);
    m_pInterfaces = reinterpret_cast<const KSPIN_INTERFACE*>(items);

    items = nullptr;
    list({KSPROPERTY_PIN_MEDIUMS, sizeof(KSPIN_MEDIUM),
          L"Failed to retrieve pin property KSPROPERTY_PIN_MEDIUMS on PinID: %d"},
         &m_pMediumsAnswer, &m_cMediums, &items, nullptr);
    m_pMediums = reinterpret_cast<const KSPIN_MEDIUM*>(items);

    items = nullptr;
    list({KSPROPERTY_PIN_DATARANGES, 0,
          L"Failed to retrieve pin property KSPROPERTY_PIN_DATARANGES on PinID: %d"},
         &m_pDataRangesAnswer, &m_cDataRanges, &items, &m_cbDataRanges);
    m_pDataRanges = reinterpret_cast<const KSDATARANGE*>(items);

    value(KSPROPERTY_PIN_DATAFLOW, &m_dataFlow, sizeof(m_dataFlow),
          L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW on PinID: %d");
    value(KSPROPERTY_PIN_CINSTANCES, &m_cInstances, sizeof(m_cInstances),
          L"Failed to retrieve pin property KSPROPERTY_PIN_CINSTANCES on PinID: %d");
    value(KSPROPERTY_PIN_GLOBALCINSTANCES, &m_cInstancesGlobal, sizeof(m_cInstancesGlobal),
          L"Failed to retrieve pin property KSPROPERTY_PIN_GLOBALCINSTANCES on PinID: %d");
    value(KSPROPERTY_PIN_CATEGORY, &m_guidCategory, sizeof(m_guidCategory),
          L"Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: %d");

    // The name is as long as the device makes it, up to one byte short of the field.
    ULONG nameBytes = 0;
    if (FAILED(m_pFilter->QueryPinValue(m_nId, KSPROPERTY_PIN_NAME, m_szPinName,
                                        kPinNameReadBytes, &nameBytes))) {
        KsTrace(KSTRACE_PIN_PROPERTY,
                L"Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: %d", m_nId);
        allRead = false;
    }
    // The name ends with the last whole character reported, and an answer
    // without its terminator still ends inside the field.
    const ULONG nameChars = nameBytes / sizeof(wchar_t);
    if (nameChars < kPinNameChars)
        m_szPinName[nameChars] = L'\0';
    m_szPinName[kPinNameChars - 1] = L'\0';

    return allRead ? S_OK : S_FALSE;
}

HRESULT CKsPin::Instantiate(bool looped)
{
    if (!m_pksPinCreate)
        return S_OK;
    // A pin is instantiated once; a second kernel pin would leak the first.
    if (m_handle)
        return S_OK;
    auto* connect = reinterpret_cast<KSPIN_CONNECT*>(m_pksPinCreate.get());
    if (m_pConnectTo != nullptr)
        connect->PinToHandle = m_pConnectTo->m_handle.Get();
    m_looped = looped;
    connect->Interface.Id =
        looped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;

    const KsCreatePinFn createPin = Device().findKsCreatePin();
    HANDLE pin = INVALID_HANDLE_VALUE;
    const DWORD code = createPin != nullptr
                           ? createPin(m_pFilter->m_handle.Get(), connect,
                                       GENERIC_READ | GENERIC_WRITE, &pin)
                           : ERROR_FILE_NOT_FOUND;
    const HRESULT hr = ResultOfCreatePin(code);
    if (FAILED(hr)) {
        KsTrace(KSTRACE_FAILURE, L"Failed to instantiate pin. hr=0x%08x", hr);
        return hr;
    }
    m_handle.Reset(pin);
    return hr;
}

HRESULT CKsPin::SetPinState(KSSTATE state)
{
    KSSTATE value = state;
    HRESULT hr = WritePropertyValue(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &value,
                                    sizeof(value));
    if (SUCCEEDED(hr))
        m_state = state;
    else
        KsTrace(KSTRACE_FAILURE, L"Failed to Set Pin State");
    return hr;
}

HRESULT CKsPin::SendStream(DWORD code, KSSTREAM_HEADER* header, OVERLAPPED* overlapped,
                           const wchar_t* failure)
{
    if (Device().deviceIoControl(m_handle.Get(), code, nullptr, 0, header, header->Size, nullptr,
                                 overlapped))
        return S_OK;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return S_OK;
    KsTrace(KSTRACE_FAILURE, failure, error);
    return E_FAIL;
}

HRESULT CKsPin::WriteData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped)
{
    return SendStream(IOCTL_KS_WRITE_STREAM, header, overlapped,
                      L"CKsPin::WriteData's DeviceIoControl Failed!  Error=0x%#08x");
}

HRESULT CKsPin::ReadData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped)
{
    return SendStream(IOCTL_KS_READ_STREAM, header, overlapped,
                      L"DeviceIoControl Failed!  Error=0x%08x");
}

HRESULT CKsPin::CancelRequests()
{
    if (!m_handle)
        return S_OK;
    return Device().cancelIo(m_handle.Get()) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}
