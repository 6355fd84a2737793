#pragma once
// Which table Device() answers. The driver never writes it and does not export
// it: only test programs re-point it at the device simulator, before any
// driver code runs. Product code includes device_calls.h, never this header.
#include "platform/device_calls.h"

extern const DeviceCalls* g_pDeviceCalls;
