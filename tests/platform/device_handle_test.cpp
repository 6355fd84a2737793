// The holders of device handles close through the seam, never past it.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "platform/device_binding.h"
#include "platform/device_handle.h"

namespace {

std::vector<HANDLE> g_closed;
std::vector<HANDLE> g_destroyed;

BOOL WINAPI RecordClose(HANDLE device)
{
    g_closed.push_back(device);
    return TRUE;
}

BOOL WINAPI RecordDestroy(HDEVINFO set)
{
    g_destroyed.push_back(set);
    return TRUE;
}

// The Win32 table with its two closing entries recorded instead.
class RecordingSeam {
public:
    RecordingSeam() : m_saved(g_pDeviceCalls), m_calls(*g_pDeviceCalls)
    {
        m_calls.closeHandle = RecordClose;
        m_calls.destroyDeviceInfoList = RecordDestroy;
        g_pDeviceCalls = &m_calls;
        g_closed.clear();
        g_destroyed.clear();
    }
    ~RecordingSeam() { g_pDeviceCalls = m_saved; }
    RecordingSeam(const RecordingSeam&) = delete;
    RecordingSeam& operator=(const RecordingSeam&) = delete;

private:
    const DeviceCalls* m_saved;
    DeviceCalls m_calls;
};

bool IsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

}  // namespace

TEST(DeviceHandle, ClosesThroughTheSeamOnly)
{
    // A real handle, so that a CloseHandle past the seam would show.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    {
        RecordingSeam seam;
        { CDeviceHandle held(event); }
        EXPECT_EQ(std::vector<HANDLE>{event}, g_closed);
        EXPECT_TRUE(g_destroyed.empty());
        EXPECT_TRUE(IsOpen(event));
    }
    CloseHandle(event);
}

TEST(DeviceHandle, EmptyIsWhatCreateFileAnswersOnFailure)
{
    RecordingSeam seam;
    struct Case {
        const char* what;
        HANDLE value;
    };
    const Case cases[] = {
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        CDeviceHandle held(c.value);
        EXPECT_FALSE(held) << c.what;
    }
    CDeviceHandle none;
    EXPECT_EQ(INVALID_HANDLE_VALUE, none.Get());
    CDeviceHandle reset(reinterpret_cast<HANDLE>(0x40));
    reset.Reset();
    EXPECT_EQ(INVALID_HANDLE_VALUE, reset.Get());
    EXPECT_EQ(std::vector<HANDLE>{reinterpret_cast<HANDLE>(0x40)}, g_closed);
}

TEST(DeviceInfoSet, DestroyedThroughTheSeamOnce)
{
    RecordingSeam seam;
    const HDEVINFO set = reinterpret_cast<HDEVINFO>(0x1234);
    {
        CDeviceInfoSet held(set);
        EXPECT_TRUE(held);
        CDeviceInfoSet unusable(INVALID_HANDLE_VALUE);
        EXPECT_FALSE(unusable);
    }
    EXPECT_EQ(std::vector<HANDLE>{set}, g_destroyed);
    EXPECT_TRUE(g_closed.empty());
}
