#pragma once
// Finding the device's render and capture filters among the system's KS audio
// filters, and opening one pin on each in the stream format. The result is
// process-wide: every driver object of the process shares these slots.
#include <windows.h>

#include <mmreg.h>

class CKsEnumFilters;
class CKsAudRenFilter;
class CKsAudCapFilter;
class CKsAudPin;

extern CKsEnumFilters* g_pRenderEnum;    // owns the render-side filters
extern CKsEnumFilters* g_pCaptureEnum;   // owns the capture-side filters
extern CKsAudRenFilter* g_pRenderFilter;  // an entry of g_pRenderEnum
extern CKsAudCapFilter* g_pCaptureFilter; // an entry of g_pCaptureEnum
extern CKsAudPin* g_pRenderPin;   // taken out of its filter: owned by this slot
extern CKsAudPin* g_pCapturePin;  // stays in the capture filter's lists

// True when the direction's pin slot now holds an opened pin. The first call
// of each direction scans the system; later calls walk what it found. On
// failure why (when given) says what was missing.
struct FailureCause;
bool OpenRenderDevice(FailureCause* why = nullptr);
bool OpenCaptureDevice(FailureCause* why = nullptr);

// Process detach: releases the render pin, then the render and the capture
// filters with the pins they hold, and clears every slot.
void ReleaseKsDevice();

// Pins that no longer answer (the device left, or keeps one of their
// requests) are let go, so that the next open searches again: true when
// they were. One state request per pin; only while no thread streams them.
bool ReleaseKsDeviceIfLost();

// "vid_%04x&pid_%04x" of the target device, lower case, 17 characters.
constexpr size_t kDeviceIdentityChars = 17;
void FormatDeviceIdentity(wchar_t (&identity)[kDeviceIdentityChars + 1]);

// The one format the device is opened in (four 16-bit channels at 44100 Hz).
constexpr DWORD kRenderChannelMask = 0x3300;
constexpr DWORD kCaptureChannelMask = 0x0F00;
WAVEFORMATEXTENSIBLE StreamFormat(DWORD channelMask);
