#pragma once
#include <windows.h>

// The driver's class id; hosts also use it as the interface id of IASIO.
// {711FB003-A80D-43F4-ACD2-5BDBF01703E3}
extern const CLSID CLSID_HolbrixASIO;

// The driver's own settings interface.
// {0D94B7B7-ECDA-4F3D-93FD-EF6599C96C49}
extern const IID IID_ISetting;
