#pragma once
// The USB identity of the target device (build options HOLBRIX_USB_VENDOR_ID
// and HOLBRIX_USB_PRODUCT_ID), as both back ends find it in device
// interface paths.
#include <windows.h>

#include <cstddef>

constexpr USHORT kUsbVendorId = HOLBRIX_USB_VENDOR_ID;
constexpr USHORT kUsbProductId = HOLBRIX_USB_PRODUCT_ID;

// "vid_%04x&pid_%04x" of the target device, lower case, 17 characters.
constexpr size_t kDeviceIdentityChars = 17;
void FormatDeviceIdentity(wchar_t (&identity)[kDeviceIdentityChars + 1]);

// True when the path names the device: the identity anywhere in it, with the
// path's ASCII capitals read as small letters (nothing else is folded).
bool PathHasDeviceIdentity(const wchar_t* path);
