#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>

#include "base/module.h"
#include "base/handle.h"
#include "driver_inspector.h"
#include "core/notify_icon.h"
#include "host/test_host.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

// Whether the notification area holds this record's icon: modifying an icon
// that is not there fails.
bool IconPresent(const NOTIFYICONDATAW& record)
{
    NOTIFYICONDATAW probe = record;
    probe.uFlags = NIF_TIP;
    return Shell_NotifyIconW(NIM_MODIFY, &probe) != FALSE;
}

class NotifyIconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedVersion = g_driverVersionText;
        m_dll = LoadLibraryW(testenv::DllPath().c_str());
        ASSERT_NE(nullptr, m_dll);
        m_savedModule = g_hModule;
        g_hModule = m_dll;  // icon 102 is a resource of the DLL
        g_driverVersionText = L"1.0.0.10";
    }
    void TearDown() override
    {
        g_hModule = m_savedModule;
        g_driverVersionText = m_savedVersion;
        FreeLibrary(m_dll);
    }
    HMODULE m_dll = nullptr;
    HINSTANCE m_savedModule = nullptr;
    std::wstring m_savedVersion;
};

}  // namespace

TEST_F(NotifyIconTest, TooltipFormsBeforeAndAfterCreateBuffers)
{
    struct Case {
        BackendForm form;
        const wchar_t* initial;
        const wchar_t* withSize;
    } cases[] = {
        {BackendForm::KernelStreaming, L"ASIO Holbrix v1.0.0.10-KS",
         L"ASIO Holbrix v1.0.0.10-KS-Buffer Size 256"},
        {BackendForm::WasapiShared, L"ASIO Holbrix v1.0.0.10-WASAPI(S)",
         L"ASIO Holbrix v1.0.0.10-WASAPI(S)-Buffer Size 256"},
        {BackendForm::WasapiExclusive, L"ASIO Holbrix v1.0.0.10-WASAPI(E)",
         L"ASIO Holbrix v1.0.0.10-WASAPI(E)-Buffer Size 256"},
    };
    for (const Case& c : cases) {
        CTestDriver* driver = new CTestDriver(c.form);
        driver->NonDelegatingAddRef();
        EXPECT_STREQ(c.initial, CDriverInspector::IconData(*driver).szTip);
        ASIOBufferInfo info = {ASIOFalse, 0, {nullptr, nullptr}};
        ASIOCallbacks callbacks = {[](long, ASIOBool) {}, nullptr, nullptr, nullptr};
        ASSERT_EQ(ASE_OK, driver->createBuffers(&info, 1, 256, &callbacks));
        EXPECT_STREQ(c.withSize, CDriverInspector::IconData(*driver).szTip);
        // A failed createBuffers leaves the tip as it was.
        EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(&info, 1, 100, &callbacks));
        info.channelNum = 9;
        EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(&info, 1, 1024, &callbacks));
        EXPECT_STREQ(c.withSize, CDriverInspector::IconData(*driver).szTip);
        // disposeBuffers and start do not change it either.
        driver->disposeBuffers();
        EXPECT_STREQ(c.withSize, CDriverInspector::IconData(*driver).szTip);
        driver->NonDelegatingRelease();
    }
}

TEST_F(NotifyIconTest, RecordAndVersionTextAsRead)
{
    g_driverVersionText = L"0.0.0.0";
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    driver->NonDelegatingAddRef();
    EXPECT_STREQ(L"ASIO Holbrix v0.0.0.0-KS", CDriverInspector::IconData(*driver).szTip);
    EXPECT_EQ(sizeof(NOTIFYICONDATAW), CDriverInspector::IconData(*driver).cbSize);
    EXPECT_EQ(1u, CDriverInspector::IconData(*driver).uID);
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP), CDriverInspector::IconData(*driver).uFlags);
    EXPECT_EQ(0x4FAu, CDriverInspector::IconData(*driver).uCallbackMessage);
    EXPECT_NE(nullptr, CDriverInspector::IconData(*driver).hIcon);
    EXPECT_EQ(CDriverInspector::IconWindow(*driver), CDriverInspector::IconData(*driver).hWnd);
    wchar_t className[64] = {}, title[64] = {};
    GetClassNameW(CDriverInspector::IconWindow(*driver), className, 64);
    GetWindowTextW(CDriverInspector::IconWindow(*driver), title, 64);
    EXPECT_STREQ(L"ASIO Holbrix", className);
    EXPECT_STREQ(L"ASIO Holbrix", title);
    EXPECT_FALSE(IsWindowVisible(CDriverInspector::IconWindow(*driver)));
    driver->NonDelegatingRelease();
}

TEST_F(NotifyIconTest, EachObjectHasItsIconUntilReleased)
{
    IASIO* first = CreateTestDriver(BackendForm::KernelStreaming);
    IASIO* second = CreateTestDriver(BackendForm::WasapiExclusive);
    const CTestDriver* a = static_cast<CTestDriver*>(first);
    const CTestDriver* b = static_cast<CTestDriver*>(second);
    const NOTIFYICONDATAW recordA = CDriverInspector::IconData(*a);
    const NOTIFYICONDATAW recordB = CDriverInspector::IconData(*b);
    ASSERT_NE(recordA.hWnd, recordB.hWnd);
    EXPECT_TRUE(IconPresent(recordA));
    EXPECT_TRUE(IconPresent(recordB));

    // The icon ignores the mouse: its callback message changes nothing.
    SendMessageW(recordA.hWnd, 0x4FA, 1, WM_LBUTTONDOWN);
    SendMessageW(recordA.hWnd, 0x4FA, 1, WM_RBUTTONUP);
    EXPECT_TRUE(IsWindow(recordA.hWnd));
    EXPECT_STREQ(recordA.szTip, CDriverInspector::IconData(*a).szTip);

    EXPECT_EQ(0u, first->Release());
    EXPECT_FALSE(IsWindow(recordA.hWnd)) << "window destroyed";
    EXPECT_FALSE(IconPresent(recordA)) << "icon removed";
    EXPECT_TRUE(IconPresent(recordB));
    EXPECT_EQ(0u, second->Release());
    EXPECT_FALSE(IconPresent(recordB));
}

TEST_F(NotifyIconTest, WindowProcedureKeepsTheObjectMark)
{
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    driver->NonDelegatingAddRef();
    EXPECT_NE(0, GetWindowLongW(CDriverInspector::IconWindow(*driver), 0));
    const HWND window = CDriverInspector::IconWindow(*driver);
    driver->NonDelegatingRelease();
    EXPECT_FALSE(IsWindow(window));
}

namespace {

// A host thread that creates a driver object and then does what it is told:
// pump its messages, or end without pumping.
struct CreatingThread {
    CHandle created{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    CHandle go{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> pump{false};
    IASIO* driver = nullptr;
    HWND window = nullptr;
    CHandle thread;

    void Start()
    {
        thread.Reset(CreateThread(nullptr, 0, &CreatingThread::Run, this, 0, nullptr));
        ASSERT_TRUE(thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(created.Get(), 5000));
    }
    static DWORD WINAPI Run(void* self)
    {
        auto* me = static_cast<CreatingThread*>(self);
        me->driver = CreateTestDriver(BackendForm::KernelStreaming);
        me->window = CDriverInspector::IconWindow(*static_cast<CTestDriver*>(me->driver));
        SetEvent(me->created.Get());
        WaitForSingleObject(me->go.Get(), INFINITE);
        if (me->pump) {
            MSG message;
            const ULONGLONG end = GetTickCount64() + 5000;
            while (IsWindow(me->window) && GetTickCount64() < end) {
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessageW(&message);
                Sleep(1);
            }
        }
        return 0;
    }
};

}  // namespace

// Hosts release on threads of their choice. A window that its own thread has
// not yet destroyed still receives messages, so it keeps the DLL loaded until
// it is gone: when its thread next pumps messages, or when that thread ends.
TEST_F(NotifyIconTest, ReleasedOnAnotherThreadTheWindowCountsUntilItsThreadDestroysIt)
{
    for (const bool pump : {true, false}) {
        SCOPED_TRACE(pump ? "creating thread pumps" : "creating thread ends");
        const LONG before = LiveIconWindows();
        CreatingThread host;
        host.pump = pump;
        host.Start();
        ASSERT_TRUE(IsWindow(host.window));
        const NOTIFYICONDATAW record = CDriverInspector::IconData(*static_cast<CTestDriver*>(host.driver));

        EXPECT_EQ(0u, host.driver->Release());
        EXPECT_FALSE(IconPresent(record)) << "the icon goes at once";
        EXPECT_TRUE(IsWindow(host.window)) << "only its own thread can destroy it";
        EXPECT_EQ(before + 1, LiveIconWindows()) << "the live window counts";

        SetEvent(host.go.Get());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.thread.Get(), 10000));
        EXPECT_FALSE(IsWindow(host.window));
        EXPECT_EQ(before, LiveIconWindows());
    }
}

// Shells before Vista refuse the Vista record; each gets the size it knows.
TEST(NotifyIconRecord, SizeFollowsTheWindowsVersion)
{
    const struct {
        DWORD major, minor, size;
    } cases[] = {
        {10, 0, sizeof(NOTIFYICONDATAW)}, {6, 0, sizeof(NOTIFYICONDATAW)},
        {6, 1, sizeof(NOTIFYICONDATAW)},  {5, 1, NOTIFYICONDATAW_V3_SIZE},
        {5, 2, NOTIFYICONDATAW_V3_SIZE},  {5, 0, NOTIFYICONDATAW_V2_SIZE},
    };
    for (const auto& c : cases) {
        OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof version;
        version.dwMajorVersion = c.major;
        version.dwMinorVersion = c.minor;
        EXPECT_EQ(c.size, NotifyIconRecordSize(version)) << c.major << "." << c.minor;
    }
    EXPECT_LT(NOTIFYICONDATAW_V3_SIZE, sizeof(NOTIFYICONDATAW));
}
