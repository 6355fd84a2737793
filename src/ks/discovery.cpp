#include "ks/discovery.h"

#include <ksmedia.h>

#include <new>

#include "device/device_identity.h"
#include "device/stream_format.h"
#include "diagnostics/failure_cause.h"
#include "diagnostics/log.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/enum.h"

// Defined in the reverse of the order they must go in should they ever be
// destroyed as statics: the render pin before the filter it came from. In
// the DLL, process detach has emptied them before (ReleaseKsDevice).
std::unique_ptr<CKsEnumFilters> g_pCaptureEnum;
std::unique_ptr<CKsEnumFilters> g_pRenderEnum;
CKsAudRenFilter* g_pRenderFilter = nullptr;
CKsAudCapFilter* g_pCaptureFilter = nullptr;
std::unique_ptr<CKsAudPin> g_pRenderPin;
CKsAudPin* g_pCapturePin = nullptr;

namespace {

// What one direction of discovery differs in.
struct Direction {
    std::unique_ptr<CKsEnumFilters>* enumSlot;
    ULONG filterKind;
    const GUID* alias;
    DWORD channelMask;
    // Stores the filter and its opened pin (or null) in the direction's slots.
    void (*openPin)(CKsFilter* filter, const WAVEFORMATEX* format);
    // The direction's pin slot.
    CKsAudPin* (*pin)();
    const wchar_t* name;  // "render", "capture": for the failure's cause
};

void OpenRenderOn(CKsFilter* filter, const WAVEFORMATEX* format)
{
    g_pRenderFilter = static_cast<CKsAudRenFilter*>(filter);
    g_pRenderPin = g_pRenderFilter->OpenRenderPin(format);
}

void OpenCaptureOn(CKsFilter* filter, const WAVEFORMATEX* format)
{
    g_pCaptureFilter = static_cast<CKsAudCapFilter*>(filter);
    g_pCapturePin = g_pCaptureFilter->OpenCapturePin(format);
}

CKsAudPin* RenderPin() { return g_pRenderPin.get(); }
CKsAudPin* CapturePin() { return g_pCapturePin; }

bool OpenDevice(const Direction& direction, FailureCause* why)
{
    // A second opening would replace the pin the slot holds, with streams on it.
    if (direction.pin() != nullptr)
        return true;
    std::unique_ptr<CKsEnumFilters>& scan = *direction.enumSlot;
    if (!scan) {
        scan.reset(new (std::nothrow) CKsEnumFilters());
        if (!scan) {
            SayWhy(why, L"out of memory while listing the KS %s filters", direction.name);
            return false;
        }
        const GUID categories[2] = {KSCATEGORY_AUDIO, *direction.alias};
        const HRESULT scanned = scan->ScanFilters(direction.filterKind, categories, 2);
        // E_FAIL is a scan that found no audio filter at all: said below.
        if (FAILED(scanned) && !(scanned == E_FAIL && scan->m_listFilters.empty())) {
            SayWhy(why, L"the system's KS audio %s filters could not be listed (hr 0x%08x)",
                   direction.name, static_cast<unsigned>(scanned));
            return false;
        }
    }
    for (const std::unique_ptr<CKsFilter>& filter : scan->m_listFilters) {
        if (!filter)
            break;
        if (!PathHasDeviceIdentity(filter->DevicePath()))
            continue;
        // Only the first matching filter is tried, even when its pin fails.
        const WAVEFORMATEXTENSIBLE format = StreamFormat(direction.channelMask);
        direction.openPin(filter.get(), reinterpret_cast<const WAVEFORMATEX*>(&format));
        if (direction.pin() == nullptr)
            SayWhy(why, L"the device's %s filter opened no pin in 44100 Hz, 16-bit, 4 channels",
                   direction.name);
        return direction.pin() != nullptr;
    }
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);
    SayWhy(why, L"no KS audio %s filter of the device (%s) among the %u scanned", direction.name,
           identity, static_cast<unsigned>(scan->m_listFilters.size()));
    return false;
}

}  // namespace

bool OpenRenderDevice(FailureCause* why)
{
    static const Direction render = {&g_pRenderEnum,      KS_FILTER_RENDER, &KSCATEGORY_RENDER,
                                     kRenderChannelMask, OpenRenderOn,     RenderPin,
                                     L"render"};
    return OpenDevice(render, why);
}

bool OpenCaptureDevice(FailureCause* why)
{
    static const Direction capture = {&g_pCaptureEnum,      KS_FILTER_CAPTURE, &KSCATEGORY_CAPTURE,
                                      kCaptureChannelMask, OpenCaptureOn,     CapturePin,
                                      L"capture"};
    return OpenDevice(capture, why);
}

void ReleaseKsDevice()
{
    // The render pin left its filter when it was opened: it goes first, while
    // the filter it was created on still exists.
    g_pRenderPin.reset();
    g_pRenderEnum.reset();
    g_pCaptureEnum.reset();
    // The filters and the capture pin went with their enumerators.
    g_pRenderFilter = nullptr;
    g_pCaptureFilter = nullptr;
    g_pCapturePin = nullptr;
}

bool ReleaseKsDeviceIfLost()
{
    bool lost = false;
    for (CKsAudPin* pin : {g_pRenderPin.get(), g_pCapturePin}) {
        KSSTATE state = KSSTATE_STOP;
        if (pin != nullptr && FAILED(pin->ReadPropertyValue(KSPROPSETID_Connection,
                                                            KSPROPERTY_CONNECTION_STATE, &state,
                                                            sizeof(state))))
            lost = true;
    }
    if (!lost)
        return false;
    LogLine(L"KS - the device no longer answers its pins: they are let go and searched for again");
    ReleaseKsDevice();
    return true;
}
