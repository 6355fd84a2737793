#include <gtest/gtest.h>
#include <windows.h>

#include "device_sim/ks_device_sim.h"
#include "platform/device_binding.h"
#include "platform/device_calls.h"

TEST(DeviceCallsTest, Win32UnlessTheSimulatorIsBound)
{
    EXPECT_EQ(&Win32DeviceCalls(), &Device());
    // The Win32 entries reach the system: no such device path exists here.
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              Device().createFile(L"\\\\?\\usb#vid_0000&pid_0000#none", GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_NE(0u, GetLastError());
    {
        devsim::KsDeviceSim sim;
        EXPECT_NE(&Win32DeviceCalls(), &Device());
        EXPECT_NE(Win32DeviceCalls().createFile, Device().createFile);
    }
    EXPECT_EQ(&Win32DeviceCalls(), &Device());
}

TEST(DeviceCallsTest, KsCreatePinIsLookedUpOnceInKsuser)
{
    // Wine's ksuser.dll exports it (a stub that must not be called).
    const KsCreatePinFn first = Win32DeviceCalls().findKsCreatePin();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, Win32DeviceCalls().findKsCreatePin());
    EXPECT_NE(nullptr, GetModuleHandleW(L"ksuser.dll"));  // kept loaded
}
