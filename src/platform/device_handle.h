#pragma once
// Owners of what the driver opens on the device, closed through the seam
// (platform/device_calls.h) like every other device call.
#include <windows.h>
#include <setupapi.h>

#include "base/handle.h"
#include "platform/device_calls.h"

struct DeviceHandleCloser {
    // What CreateFile answers on failure.
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { Device().closeHandle(handle); }
};

// A filter's or a pin's handle.
using CDeviceHandle = CHandleOf<DeviceHandleCloser>;

struct DeviceInfoSetCloser {
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE set) { Device().destroyDeviceInfoList(set); }
};

// A SetupAPI device information set (HDEVINFO is a handle in all but name).
using CDeviceInfoSet = CHandleOf<DeviceInfoSetCloser>;
