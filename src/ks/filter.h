#pragma once
// One KS filter, opened from its device interface path, with the pin objects
// of all its pin types and the lists that sort them by data flow and
// communication.
#include <windows.h>

#include <memory>
#include <vector>

#include "ks/irptgt.h"
#include "ks/node.h"

class CKsPin;

// More pin types than any filter has: a larger KSPROPERTY_PIN_CTYPES answer
// is broken, and walking it would take the host's init for hours.
constexpr ULONG kMaxPinTypes = 256;

enum KsFilterKind : ULONG {
    KS_FILTER_PLAIN = 0,
    KS_FILTER_RENDER = 1,
    KS_FILTER_CAPTURE = 2,
};

class CKsFilter : public CKsIrpTarget {
public:
    CKsFilter(const wchar_t* pszName, HRESULT* phr);
    virtual ~CKsFilter();

    virtual HRESULT Instantiate();
    virtual HRESULT LoadTopologyNodes();
    virtual HRESULT BuildPinList();
    virtual HRESULT ReleaseLists();

    HRESULT SortPins();

    // KSPROPERTY_PIN_CTYPES, cut to kMaxPinTypes (and traced when it was
    // larger); false when the count cannot be read.
    bool ReadPinTypeCount(ULONG* count);

    // KSPROPSETID_Pin gets for one pin type. A fixed-size value must arrive
    // whole unless the caller takes the byte count. Only bytes the device
    // reported stay in the value: it is zero after a failure, and zero past
    // the byte count the caller takes.
    HRESULT QueryPinValue(ULONG pinId, ULONG property, void* value, ULONG size,
                          ULONG* returned = nullptr);
    HRESULT QueryPinBuffer(ULONG pinId, ULONG property, std::unique_ptr<BYTE[]>* buffer,
                           ULONG* bytes);

    const wchar_t* DevicePath() const { return m_szFilterName; }

    std::vector<std::unique_ptr<KsTopologyNode>> m_listNodes;
    std::vector<std::unique_ptr<CKsPin>> m_listPins;  // owned, in pin-identifier order
    // Not owned: the pins sorted by data flow and communication.
    std::vector<CKsPin*> m_listRenderSinkPins;
    std::vector<CKsPin*> m_listCaptureSourcePins;
    std::vector<CKsPin*> m_listCaptureSinkPins;
    std::vector<CKsPin*> m_listRenderSourcePins;
    std::vector<CKsPin*> m_listNoCommPins;
    ULONG m_filterKind = KS_FILTER_PLAIN;
    wchar_t m_szFilterName[MAX_PATH] = {};

protected:
    // Takes a pin out of the filter: the caller owns it from then on.
    std::unique_ptr<CKsPin> DetachPin(CKsPin* pin);
};
