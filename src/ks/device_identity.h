#pragma once
// The USB identity of the target device (build options HOLBRIX_USB_VENDOR_ID
// and HOLBRIX_USB_PRODUCT_ID).
#include <windows.h>

constexpr USHORT kUsbVendorId = HOLBRIX_USB_VENDOR_ID;
constexpr USHORT kUsbProductId = HOLBRIX_USB_PRODUCT_ID;
