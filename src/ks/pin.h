#pragma once
// One pin type of a KS filter: its properties as the filter reports them, the
// connection request for KsCreatePin, and once instantiated the kernel pin's
// handle and state.
#include <windows.h>

#include <ks.h>

#include <memory>

#include "ks/irptgt.h"

class CKsFilter;

enum KsPinKind : ULONG {
    KS_PIN_PLAIN = 0,
    KS_PIN_RENDER = 1,
    KS_PIN_CAPTURE = 2,
};

class CKsPin : public CKsIrpTarget {
public:
    CKsPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr);
    virtual ~CKsPin();

    virtual HRESULT Instantiate(bool looped);
    virtual HRESULT SetPinState(KSSTATE state);

    HRESULT ReadPinProperties();

    // One stream request on the pin's handle, completed through the
    // overlapped record's event. ERROR_IO_PENDING counts as success.
    HRESULT WriteData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped);
    HRESULT ReadData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped);
    // Cancels the calling thread's requests on the pin; their events are then
    // signalled with ERROR_OPERATION_ABORTED.
    HRESULT CancelRequests();

    std::unique_ptr<BYTE[]> m_pksPinCreate;  // the connection request
    ULONG m_cbPinCreate = 0;
    ULONG m_nId;
    CKsFilter* m_pFilter;  // not owned
    GUID m_guidCategory = GUID_NULL;
    ULONG m_cInterfaces = 0;
    const KSPIN_INTERFACE* m_pInterfaces = nullptr;
    ULONG m_cMediums = 0;
    const KSPIN_MEDIUM* m_pMediums = nullptr;
    ULONG m_cDataRanges = 0;
    const KSDATARANGE* m_pDataRanges = nullptr;
    ULONG m_cbDataRanges = 0;  // bytes of the answer from the first range on
    ULONG m_dataFlow = 0;       // KSPIN_DATAFLOW as the device reported it
    ULONG m_communication = 0;  // KSPIN_COMMUNICATION as the device reported it
    KSPIN_CINSTANCES m_cInstances = {};
    KSPIN_CINSTANCES m_cInstancesGlobal = {};
    std::unique_ptr<BYTE[]> m_pDataRangesAnswer;
    std::unique_ptr<BYTE[]> m_pMediumsAnswer;
    std::unique_ptr<BYTE[]> m_pInterfacesAnswer;
    ULONG m_pinKind = KS_PIN_PLAIN;
    KSSTATE m_state = KSSTATE_STOP;
    wchar_t m_szPinName[MAX_PATH] = {};
    bool m_looped = false;
    CKsPin* m_pConnectTo = nullptr;  // not owned; none in this driver

private:
    HRESULT SendStream(DWORD code, KSSTREAM_HEADER* header, OVERLAPPED* overlapped,
                       const wchar_t* failure);
};
