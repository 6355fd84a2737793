#include "ks/discovery.h"

#include <ksmedia.h>

#include <new>

#include "base/frame_shape.h"
#include "diagnostics/format_text.h"
#include "diagnostics/log.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/device_identity.h"
#include "ks/enum.h"

CKsEnumFilters* g_pRenderEnum = nullptr;
CKsEnumFilters* g_pCaptureEnum = nullptr;
CKsAudRenFilter* g_pRenderFilter = nullptr;
CKsAudCapFilter* g_pCaptureFilter = nullptr;
CKsAudPin* g_pRenderPin = nullptr;
CKsAudPin* g_pCapturePin = nullptr;

namespace {

constexpr DWORD kStreamRate = 44100;
constexpr WORD kStreamBits = 16;
constexpr WORD kStreamBlockAlign = kFrameChannels * kStreamBits / 8;

// What one direction of discovery differs in.
struct Direction {
    CKsEnumFilters** enumSlot;
    ULONG filterKind;
    const GUID* alias;
    DWORD channelMask;
    // Stores the filter and opens its pin; returns the pin or null.
    CKsAudPin* (*openPin)(CKsFilter* filter, const WAVEFORMATEX* format);
    CKsAudPin** pinSlot;
};

CKsAudPin* OpenRenderOn(CKsFilter* filter, const WAVEFORMATEX* format)
{
    g_pRenderFilter = static_cast<CKsAudRenFilter*>(filter);
    return g_pRenderFilter->OpenRenderPin(format);
}

CKsAudPin* OpenCaptureOn(CKsFilter* filter, const WAVEFORMATEX* format)
{
    g_pCaptureFilter = static_cast<CKsAudCapFilter*>(filter);
    return g_pCaptureFilter->OpenCapturePin(format);
}

// Lower-cases ASCII letters only, as the identity string is plain ASCII.
wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool PathContains(const wchar_t* path, const wchar_t* identity)
{
    wchar_t lowered[MAX_PATH];
    size_t i = 0;
    for (; i + 1 < MAX_PATH && path[i] != L'\0'; ++i)
        lowered[i] = AsciiLower(path[i]);
    lowered[i] = L'\0';
    return wcsstr(lowered, identity) != nullptr;
}

bool OpenDevice(const Direction& direction)
{
    // A second opening would overwrite (and leak) the pin the slot holds.
    if (*direction.pinSlot != nullptr)
        return true;
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);

    if (*direction.enumSlot == nullptr) {
        *direction.enumSlot = new (std::nothrow) CKsEnumFilters();
        if (*direction.enumSlot == nullptr)
            return false;
        const GUID categories[2] = {KSCATEGORY_AUDIO, *direction.alias};
        if (FAILED((*direction.enumSlot)->ScanFilters(direction.filterKind, categories, 2)))
            return false;
    }
    for (const std::unique_ptr<CKsFilter>& filter : (*direction.enumSlot)->m_listFilters) {
        if (!filter)
            return false;
        if (!PathContains(filter->DevicePath(), identity))
            continue;
        // Only the first matching filter is tried, even when its pin fails.
        const WAVEFORMATEXTENSIBLE format = StreamFormat(direction.channelMask);
        *direction.pinSlot =
            direction.openPin(filter.get(), reinterpret_cast<const WAVEFORMATEX*>(&format));
        return *direction.pinSlot != nullptr;
    }
    return false;
}

}  // namespace

void FormatDeviceIdentity(wchar_t (&identity)[kDeviceIdentityChars + 1])
{
    FormatText(identity, kDeviceIdentityChars + 1, L"vid_%04x&pid_%04x", kUsbVendorId,
               kUsbProductId);
}

WAVEFORMATEXTENSIBLE StreamFormat(DWORD channelMask)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = kFrameChannels;
    format.Format.nSamplesPerSec = kStreamRate;
    format.Format.nAvgBytesPerSec = kStreamRate * kStreamBlockAlign;
    format.Format.nBlockAlign = kStreamBlockAlign;
    format.Format.wBitsPerSample = kStreamBits;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = kStreamBits;
    format.dwChannelMask = channelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

bool OpenRenderDevice()
{
    static const Direction render = {&g_pRenderEnum,   KS_FILTER_RENDER, &KSCATEGORY_RENDER,
                                     kRenderChannelMask, OpenRenderOn,    &g_pRenderPin};
    return OpenDevice(render);
}

bool OpenCaptureDevice()
{
    static const Direction capture = {&g_pCaptureEnum,   KS_FILTER_CAPTURE, &KSCATEGORY_CAPTURE,
                                      kCaptureChannelMask, OpenCaptureOn,     &g_pCapturePin};
    return OpenDevice(capture);
}

void ReleaseKsDevice()
{
    // The render pin left its filter when it was opened: it goes first, while
    // the filter it was created on still exists.
    delete g_pRenderPin;
    g_pRenderPin = nullptr;
    delete g_pRenderEnum;
    g_pRenderEnum = nullptr;
    delete g_pCaptureEnum;
    g_pCaptureEnum = nullptr;
    // The filters and the capture pin went with their enumerators.
    g_pRenderFilter = nullptr;
    g_pCaptureFilter = nullptr;
    g_pCapturePin = nullptr;
}

bool ReleaseKsDeviceIfLost()
{
    bool lost = false;
    for (CKsAudPin* pin : {g_pRenderPin, g_pCapturePin}) {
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
