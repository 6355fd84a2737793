// The control panel: one setting dialog per back end and process; a second
// call while it shows confirms and closes it instead of opening another.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "base/guids.h"
#include "dialog_fixture.h"
#include "resource.h"
#include "settings/control_panel.h"

using namespace dlgtest;

namespace {

class ControlPanel : public DialogTest {};

TEST_F(ControlPanel, SecondCallFromAnotherThreadConfirmsTheOpenDialog)
{
    // The open dialog belongs to the back end, not to one driver object.
    const bool fromAnotherObject[] = {false, true};
    for (bool another : fromAnotherObject) {
        SCOPED_TRACE(another ? "another driver object" : "the same driver object");
        ResetFile({L"DefSampleSize=256"});
        IASIO* second = another ? CreateTestDriver(BackendForm::KernelStreaming) : driver;
        ASSERT_NE(nullptr, second);

        HostThread host(ControlPanelOf(driver));
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        DragSlider(dialog, 4);
        ASSERT_TRUE(ChooseListItem(dialog, IDC_API_LIST, L"WASAPI"));
        ASSERT_TRUE(ChooseListItem(dialog, IDC_WASAPI_MODE_LIST, L"Share Mode"));

        // It returns at once; a call that opened a dialog of its own would not.
        HostThread call(ControlPanelOf(second));
        ASSERT_TRUE(call.WaitDone()) << "the second controlPanel call did not return";
        EXPECT_EQ(ASE_OK, call.Result());

        ASSERT_TRUE(host.WaitDone()) << "the open dialog was not closed";
        EXPECT_EQ(ASE_OK, host.Result());
        EXPECT_TRUE(WaitUntilGone(dialog));
        EXPECT_EQ(nullptr, FindSettingDialog()) << "the second call opened a dialog";
        // Closed as confirmed: the user's choices are stored.
        EXPECT_TRUE(Stored({{L"DefSampleSize", L"384"}, {L"APIMode", L"1"}, {L"WASAPIMode", L"0"}, {L"KSPackets", L"16"}}));
        if (another)
            second->Release();
    }
}

// The nested call made from inside the dialog's own modal loop.
struct NestedCall {
    IASIO* driver = nullptr;
    HWND dialog = nullptr;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<long> result{1};
    std::atomic<DWORD> thread{0};
    std::atomic<bool> dialogStillThere{false};
};
NestedCall* g_nested = nullptr;

// A thread timer: the modal loop dispatches its WM_TIMER like any message.
void CALLBACK CallControlPanelAgain(HWND, UINT, UINT_PTR timer, DWORD)
{
    if (!g_nested->go || g_nested->done)
        return;
    KillTimer(nullptr, timer);
    g_nested->thread = GetCurrentThreadId();
    g_nested->result = g_nested->driver->controlPanel();
    // Close only asks the loop to end; the window goes when the outer call's
    // loop sees it, after this nested call has returned.
    g_nested->dialogStillThere = IsWindow(g_nested->dialog) != FALSE;
    g_nested->done = true;
}

TEST_F(ControlPanel, SecondCallFromTheDialogsOwnThreadConfirmsIt)
{
    ResetFile({L"DefSampleSize=256"});
    NestedCall nested;
    nested.driver = driver;
    g_nested = &nested;
    IASIO* const first = driver;
    HostThread host([first] {
        SetTimer(nullptr, 0, 20, CallControlPanelAgain);
        return static_cast<INT_PTR>(first->controlPanel());
    });
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    nested.dialog = dialog;
    DragSlider(dialog, 9);
    ASSERT_TRUE(ChooseListItem(dialog, IDC_API_LIST, L"WASAPI"));
    nested.go = true;

    ASSERT_TRUE(host.WaitDone()) << "the nested call did not close the dialog";
    ASSERT_TRUE(nested.done.load()) << "the timer never ran inside the modal loop";
    EXPECT_EQ(ASE_OK, host.Result());
    EXPECT_EQ(ASE_OK, nested.result.load());
    EXPECT_EQ(host.ThreadId(), nested.thread.load());
    EXPECT_TRUE(nested.dialogStillThere.load());
    EXPECT_EQ(nullptr, FindSettingDialog());
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"704"}, {L"APIMode", L"1"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));
    g_nested = nullptr;
}

TEST_F(ControlPanel, AfterTheDialogClosedTheNextCallOpensANewOne)
{
    {
        HostThread host(ControlPanelOf(driver));
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        DragSlider(dialog, 5);
        CloseDialog(dialog, CloseBy::OkCommand);
        ASSERT_TRUE(host.WaitDone());
        EXPECT_EQ(ASE_OK, host.Result());
        EXPECT_TRUE(WaitUntilGone(dialog));
    }
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog) << "the second call opened no dialog";
    // A new dialog, reading what the first one stored.
    EXPECT_EQ(448, DisplayedSize(dialog, nullptr));
    EXPECT_EQ(5, SliderPosition(dialog));
    EXPECT_FALSE(host.WaitDone(0)) << "the call returned while its dialog shows";
    CloseDialog(dialog, CloseBy::EscapeKey);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_EQ(ASE_OK, host.Result());
}

TEST_F(ControlPanel, IsOpenExactlyWhileItsDialogShows)
{
    CControlPanel panel;
    FakeSetting face;
    EXPECT_FALSE(panel.IsOpen());
    HostThread host([&panel, &face] { return static_cast<INT_PTR>(panel.Show(&face)); });
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(panel.IsOpen());
    EXPECT_EQ(dialog, panel.OpenWindow());
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_EQ(ASE_OK, host.Result());
    EXPECT_FALSE(panel.IsOpen());
    EXPECT_EQ(nullptr, panel.OpenWindow());
    EXPECT_EQ(1, face.references.load());
}

TEST_F(ControlPanel, WithoutTheSettingsInterfaceItIsNotPresent)
{
    CControlPanel panel;
    FakeSetting refusing;
    refusing.queryResult = E_NOINTERFACE;
    struct Case {
        const char* name;
        ISetting* face;
    };
    const Case cases[] = {{"interface refused", &refusing}, {"no face", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ISetting* const face = c.face;
        HostThread host([&panel, face] { return static_cast<INT_PTR>(panel.Show(face)); });
        ASSERT_TRUE(host.WaitDone()) << "a dialog was shown";
        EXPECT_EQ(ASE_NotPresent, host.Result());
        EXPECT_FALSE(panel.IsOpen());
        EXPECT_EQ(nullptr, FindSettingDialog());
    }
    EXPECT_EQ(1, refusing.references.load());
    EXPECT_FALSE(testenv::FileExists(file.Path()));

    // The failures left the panel closed: the next call shows the dialog.
    FakeSetting good;
    HostThread host([&panel, &good] { return static_cast<INT_PTR>(panel.Show(&good)); });
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_EQ(ASE_OK, host.Result());
}

// An ISetting face that holds the dialog's making (its interface query, made
// before the window exists) until the test lets it go.
class HeldSetting : public FakeSetting {
public:
    HeldSetting()
        : entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)), go(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~HeldSetting()
    {
        CloseHandle(entered);
        CloseHandle(go);
    }
    HeldSetting(const HeldSetting&) = delete;
    HeldSetting& operator=(const HeldSetting&) = delete;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        SetEvent(entered);
        WaitForSingleObject(go, kWaitMs);
        return FakeSetting::QueryInterface(iid, out);
    }
    HANDLE entered;
    HANDLE go;
};

TEST_F(ControlPanel, ASecondCallWhileTheDialogIsBeingMadeClosesItOnceItShows)
{
    ResetFile({L"DefSampleSize=256"});
    CControlPanel panel;
    HeldSetting held;
    HostThread host([&panel, &held] { return static_cast<INT_PTR>(panel.Show(&held)); });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held.entered, kWaitMs));
    // Open, and no window yet to close.
    ASSERT_TRUE(panel.IsOpen());
    ASSERT_EQ(nullptr, panel.OpenWindow());
    HostThread second([&panel, &held] { return static_cast<INT_PTR>(panel.Show(&held)); });
    ASSERT_TRUE(second.WaitDone()) << "the second call did not return";
    EXPECT_EQ(ASE_OK, second.Result());
    SetEvent(held.go);
    // The dialog shows and closes as confirmed, without a third call; the
    // host's destructor would close one left open.
    EXPECT_TRUE(host.WaitDone()) << "the dialog stayed open after the second call";
    EXPECT_EQ(ASE_OK, host.Result());
    EXPECT_FALSE(panel.IsOpen());
    EXPECT_EQ(nullptr, FindSettingDialog());
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"256"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));

    // Nothing of that request is left for the next dialog.
    HostThread next([&panel, &held] { return static_cast<INT_PTR>(panel.Show(&held)); });
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_FALSE(next.WaitDone(300)) << "the next dialog closed by itself";
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(next.WaitDone());
}

}  // namespace
