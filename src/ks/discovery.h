#pragma once
// Finding the device's render and capture filters among the system's KS audio
// filters, and opening one pin on each in the stream format. The result is
// process-wide: every driver object of the process shares these slots.
#include <windows.h>

#include <memory>

#include "ks/audpin.h"
#include "ks/enum.h"

class CKsAudRenFilter;
class CKsAudCapFilter;

// Only ReleaseKsDevice and ReleaseKsDeviceIfLost empty the owning slots.
extern std::unique_ptr<CKsEnumFilters> g_pRenderEnum;   // the render-side filters
extern std::unique_ptr<CKsEnumFilters> g_pCaptureEnum;  // the capture-side filters
extern CKsAudRenFilter* g_pRenderFilter;   // an entry of g_pRenderEnum
extern CKsAudCapFilter* g_pCaptureFilter;  // an entry of g_pCaptureEnum
extern std::unique_ptr<CKsAudPin> g_pRenderPin;  // taken out of its filter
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
