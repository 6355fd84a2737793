// The setting dialog, shown modally from the DLL's templates under the X
// server and driven through its controls from the test thread.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/guids.h"
#include "base/module.h"
#include "dialog_fixture.h"
#include "resource.h"
#include "settings/setting.h"
#include "settings/setting_dlg.h"

using namespace dlgtest;
using testenv::Narrow;

namespace {

const wchar_t* const kKS = L"Kernel Streaming";
const wchar_t* const kWASAPI = L"WASAPI";
const wchar_t* const kExclusive = L"Exclusive Mode";
const wchar_t* const kShare = L"Share Mode";

// The child process of the pre-Vista test finds its settings file here.
const wchar_t* const kChildSettingsVariable = L"HOLBRIX_PREVISTA_SETTINGS";

int OfferedSize(int index) { return 128 + 64 * index; }

DWORD WindowsMajorVersion() { return WindowsVersion().dwMajorVersion; }

class SettingDialog : public DialogTest {};

// ---------------------------------------------------------------------------
// What the dialog shows for a file, and what closing it at once stores.

struct ContentCase {
    const char* name;
    bool filePresent;
    std::vector<std::wstring> entries;
    int display;
    LRESULT slider;
    const wchar_t* api;
    const wchar_t* wasapiMode;
    // Closing with Escape at once stores the slider's size and the two lists.
    const wchar_t* storedSize;
    const wchar_t* storedApi;
    const wchar_t* storedWasapiMode;
};

TEST_F(SettingDialog, ShowsTheStoredSettingsAndClosingAtOnceStoresThem)
{
    const ContentCase cases[] = {
        {"no file", false, {}, 512, 6, kKS, kExclusive, L"512", L"0", L"1"},
        {"256", true, {L"DefSampleSize=256"}, 256, 2, kKS, kExclusive, L"256", L"0", L"1"},
        {"1024", true, {L"DefSampleSize=1024"}, 1024, 14, kKS, kExclusive, L"1024", L"0", L"1"},
        {"128", true, {L"DefSampleSize=128"}, 128, 0, kKS, kExclusive, L"128", L"0", L"1"},
        // Not offered: the number is shown, the slider stays at 0 and its
        // size is what closing stores.
        {"hand-edited 500", true, {L"DefSampleSize=500"}, 500, 0, kKS, kExclusive, L"128", L"0",
         L"1"},
        {"160", true, {L"DefSampleSize=160"}, 160, 0, kKS, kExclusive, L"128", L"0", L"1"},
        {"2000 out of range", true, {L"DefSampleSize=2000"}, 512, 6, kKS, kExclusive, L"512", L"0",
         L"1"},
        {"100 out of range", true, {L"DefSampleSize=100"}, 512, 6, kKS, kExclusive, L"512", L"0",
         L"1"},
        {"APIMode 5", true, {L"APIMode=5"}, 512, 6, kWASAPI, kExclusive, L"512", L"1", L"1"},
        {"APIMode -1", true, {L"APIMode=-1"}, 512, 6, kWASAPI, kExclusive, L"512", L"1", L"1"},
        {"WASAPIMode 7", true, {L"WASAPIMode=7"}, 512, 6, kKS, kExclusive, L"512", L"0", L"1"},
        {"WASAPI shared 320",
         true,
         {L"DefSampleSize=320", L"APIMode=1", L"WASAPIMode=0"},
         320, 3, kWASAPI, kShare, L"320", L"1", L"0"},
        // WASAPI cannot take 128: closing stores the smallest size it offers.
        {"WASAPI at 128", true, {L"DefSampleSize=128", L"APIMode=1"}, 128, 0, kWASAPI, kExclusive,
         L"192", L"1", L"1"},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFile(c.entries, c.filePresent);
        HostThread host(ControlPanelOf(driver));
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog) << "no setting dialog appeared";

        bool numeric = false;
        EXPECT_EQ(c.display, DisplayedSize(dialog, &numeric));
        EXPECT_TRUE(numeric);
        EXPECT_EQ(c.slider, SliderPosition(dialog));
        EXPECT_EQ(Narrow(c.api), Narrow(ListSelection(dialog, IDC_API_LIST)));
        EXPECT_EQ(Narrow(c.wasapiMode), Narrow(ListSelection(dialog, IDC_WASAPI_MODE_LIST)));

        CloseDialog(dialog, CloseBy::EscapeKey);
        ASSERT_TRUE(host.WaitDone()) << "the dialog did not close";
        EXPECT_EQ(ASE_OK, host.Result());
        EXPECT_TRUE(WaitUntilGone(dialog));
        EXPECT_TRUE(Stored({{L"DefSampleSize", c.storedSize},
                            {L"APIMode", c.storedApi},
                            {L"WASAPIMode", c.storedWasapiMode}, {L"KSPackets", L"16"}}));
    }
}

TEST_F(SettingDialog, ListsHoldTheNameTablesInTableOrder)
{
    // Both lists have the sorted style; the table order must survive it
    // ("Kernel Streaming" would sort first).
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ((std::vector<std::wstring>{kWASAPI, kKS}), ListItems(dialog, IDC_API_LIST));
    EXPECT_EQ((std::vector<std::wstring>{kExclusive, kShare}),
              ListItems(dialog, IDC_WASAPI_MODE_LIST));
    // The item data are the values that go to the file.
    EXPECT_EQ((std::vector<LRESULT>{1, 0}), ListItemData(dialog, IDC_API_LIST));
    EXPECT_EQ((std::vector<LRESULT>{1, 0}), ListItemData(dialog, IDC_WASAPI_MODE_LIST));
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
}

// ---------------------------------------------------------------------------
// The slider.

TEST_F(SettingDialog, SliderOffersTheFifteenSizesAndTheDisplayFollowsIt)
{
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    const HWND slider = GetDlgItem(dialog, IDC_BUFFER_SLIDER);
    EXPECT_EQ(0, Send(slider, TBM_GETRANGEMIN, 0, 0));
    EXPECT_EQ(14, Send(slider, TBM_GETRANGEMAX, 0, 0));
    for (int index = 0; index <= 14; ++index) {
        SCOPED_TRACE(index);
        DragSlider(dialog, index);
        EXPECT_EQ(index, SliderPosition(dialog));
        EXPECT_EQ(OfferedSize(index), DisplayedSize(dialog, nullptr));
    }
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
}

TEST_F(SettingDialog, EverySliderNotificationUpdatesTheDisplay)
{
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    const HWND slider = GetDlgItem(dialog, IDC_BUFFER_SLIDER);
    struct Case {
        const char* name;
        WORD code;
        int position;
    };
    const Case cases[] = {
        {"TB_THUMBTRACK (mid-drag)", TB_THUMBTRACK, 9},
        {"TB_THUMBPOSITION", TB_THUMBPOSITION, 3},
        {"TB_LINEDOWN", TB_LINEDOWN, 4},
        {"TB_LINEUP", TB_LINEUP, 3},
        {"TB_PAGEDOWN", TB_PAGEDOWN, 7},
        {"TB_PAGEUP", TB_PAGEUP, 5},
        {"TB_BOTTOM", TB_BOTTOM, 14},
        {"TB_TOP", TB_TOP, 0},
        {"TB_ENDTRACK", TB_ENDTRACK, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = DisplayedSize(dialog, nullptr);
        // The position alone, set by message, tells the dialog nothing.
        Send(slider, TBM_SETPOS, TRUE, c.position);
        EXPECT_EQ(before, DisplayedSize(dialog, nullptr));
        Send(dialog, WM_HSCROLL, MAKEWPARAM(c.code, c.position),
                     reinterpret_cast<LPARAM>(slider));
        EXPECT_EQ(OfferedSize(c.position), DisplayedSize(dialog, nullptr));
    }
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"896"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));
}

TEST_F(SettingDialog, HorizontalScrollOfAnotherWindowIsIgnored)
{
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    Send(GetDlgItem(dialog, IDC_BUFFER_SLIDER), TBM_SETPOS, TRUE, 10);
    const LPARAM senders[] = {0, reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_BUFFER_SIZE))};
    for (LPARAM sender : senders) {
        Send(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 10), sender);
        EXPECT_EQ(512, DisplayedSize(dialog, nullptr));
    }
    CloseDialog(dialog, CloseBy::CancelCommand);
    ASSERT_TRUE(host.WaitDone());
}

TEST_F(SettingDialog, LastSliderPositionShows1024AndEscapeStoresIt)
{
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    DragSlider(dialog, 14);
    EXPECT_EQ(1024, DisplayedSize(dialog, nullptr));
    CloseDialog(dialog, CloseBy::EscapeKey);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_EQ(ASE_OK, host.Result());
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"1024"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));
}

// ---------------------------------------------------------------------------
// Choices a user makes, and what reaches the file.

TEST_F(SettingDialog, ChoicesReachTheFileWhenTheDialogCloses)
{
    struct Case {
        const char* name;
        std::vector<std::wstring> entries;
        const wchar_t* api;         // chosen in the API list, or null
        const wchar_t* wasapiMode;  // chosen in the WASAPI mode list, or null
        int slider;
        const wchar_t* storedSize;
        const wchar_t* storedApi;
        const wchar_t* storedWasapiMode;
    };
    const Case cases[] = {
        {"WASAPI at 128 becomes 192", {L"DefSampleSize=256"}, kWASAPI, nullptr, 0, L"192", L"1",
         L"1"},
        {"WASAPI at 192", {L"DefSampleSize=256"}, kWASAPI, nullptr, 1, L"192", L"1", L"1"},
        {"WASAPI shared at 256", {L"DefSampleSize=512"}, kWASAPI, kShare, 2, L"256", L"1", L"0"},
        {"Kernel Streaming keeps 128", {L"APIMode=1", L"WASAPIMode=0"}, kKS, nullptr, 0, L"128",
         L"0", L"0"},
        {"exclusive again", {L"APIMode=1", L"WASAPIMode=0"}, nullptr, kExclusive, 8, L"640", L"1",
         L"1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFile(c.entries);
        HostThread host(ControlPanelOf(driver));
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        if (c.api != nullptr) {
            ASSERT_TRUE(ChooseListItem(dialog, IDC_API_LIST, c.api));
        }
        if (c.wasapiMode != nullptr) {
            ASSERT_TRUE(ChooseListItem(dialog, IDC_WASAPI_MODE_LIST, c.wasapiMode));
        }
        DragSlider(dialog, c.slider);
        EXPECT_EQ(OfferedSize(c.slider), DisplayedSize(dialog, nullptr));
        // Nothing is stored while the dialog shows.
        EXPECT_EQ(c.entries, settingsfile::ConfigEntries(file.Path()));
        CloseDialog(dialog, CloseBy::EnterKey);
        ASSERT_TRUE(host.WaitDone());
        EXPECT_EQ(ASE_OK, host.Result());
        EXPECT_TRUE(Stored({{L"DefSampleSize", c.storedSize},
                            {L"APIMode", c.storedApi},
                            {L"WASAPIMode", c.storedWasapiMode}, {L"KSPackets", L"16"}}));
    }
}

TEST_F(SettingDialog, EveryWayOfClosingStoresTheChoices)
{
    struct Case {
        CloseBy how;
        INT_PTR result;
    };
    const Case cases[] = {
        {CloseBy::OkCommand, IDOK},        {CloseBy::EnterKey, IDOK},
        {CloseBy::CancelCommand, IDCANCEL}, {CloseBy::EscapeKey, IDCANCEL},
        {CloseBy::CloseMessage, IDCANCEL}, {CloseBy::CloseBox, IDCANCEL},
    };
    ISetting* face = nullptr;
    ASSERT_EQ(S_OK, driver->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&face)));
    for (const Case& c : cases) {
        SCOPED_TRACE(CloseByName(c.how));
        ResetFile({L"DefSampleSize=256"});
        HRESULT hr = E_FAIL;
        CSettingDlg settingDlg(&hr, face);
        ASSERT_EQ(S_OK, hr);
        HostThread host([&settingDlg] { return settingDlg.ShowModal(); });
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(dialog, settingDlg.Window());
        DragSlider(dialog, 11);
        ASSERT_TRUE(ChooseListItem(dialog, IDC_WASAPI_MODE_LIST, kShare));
        CloseDialog(dialog, c.how);
        ASSERT_TRUE(host.WaitDone());
        EXPECT_EQ(c.result, host.Result());
        EXPECT_TRUE(Stored({{L"DefSampleSize", L"832"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"0"}, {L"KSPackets", L"16"}}));
    }
    face->Release();
}

// ---------------------------------------------------------------------------
// Construction, references and the failure paths.

TEST_F(SettingDialog, NullFaceReportsEPointerAndShowsNothing)
{
    HRESULT hr = S_OK;
    CSettingDlg settingDlg(&hr, nullptr);
    EXPECT_EQ(E_POINTER, hr);
    // Shown anyway, it ends at once with IDCANCEL and writes nothing.
    HostThread host([&settingDlg] { return settingDlg.ShowModal(); });
    ASSERT_TRUE(host.WaitDone()) << "a dialog without a settings face stayed open";
    EXPECT_EQ(IDCANCEL, host.Result());
    EXPECT_EQ(nullptr, FindSettingDialog());
    EXPECT_FALSE(testenv::FileExists(file.Path()));
}

TEST_F(SettingDialog, RefusedInterfaceIsPassedOn)
{
    const HRESULT refusals[] = {E_NOINTERFACE, E_OUTOFMEMORY, E_FAIL};
    for (HRESULT refusal : refusals) {
        SCOPED_TRACE(refusal);
        FakeSetting face;
        face.queryResult = refusal;
        {
            HRESULT hr = S_OK;
            CSettingDlg settingDlg(&hr, &face);
            EXPECT_EQ(refusal, hr);
            EXPECT_EQ(1, face.references.load());
        }
        EXPECT_EQ(1, face.references.load());
    }
}

TEST_F(SettingDialog, ConstructionHoldsOneReferenceAndReadsTheWindowsVersion)
{
    FakeSetting face;
    {
        HRESULT hr = E_FAIL;
        CSettingDlg settingDlg(&hr, &face);
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(2, face.references.load());
        EXPECT_EQ(nullptr, settingDlg.Window());
        // This prefix reports Windows 10.
        ASSERT_GE(WindowsMajorVersion(), 6u);
        EXPECT_TRUE(settingDlg.VistaOrLater());
    }
    // Never shown: the destructor gives the reference back.
    EXPECT_EQ(1, face.references.load());
}

TEST_F(SettingDialog, ReferenceIsHeldWhileOpenAndGivenBackAtClose)
{
    FakeSetting face;
    HRESULT hr = E_FAIL;
    CSettingDlg settingDlg(&hr, &face);
    ASSERT_EQ(S_OK, hr);
    HostThread host([&settingDlg] { return settingDlg.ShowModal(); });
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(2, face.references.load());
    EXPECT_EQ(0, face.writes.load());
    CloseDialog(dialog, CloseBy::OkCommand);
    ASSERT_TRUE(host.WaitDone());
    // Given back by Close, before the dialog object goes.
    EXPECT_EQ(1, face.references.load());
    EXPECT_EQ(2, face.writes.load()) << "the size and the packet count, through the face";
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"512"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));
}

TEST_F(SettingDialog, FailedReadEndsTheDialogAtOnceWritingNothing)
{
    FakeSetting face;
    face.readResult = E_FAIL;
    HRESULT hr = E_FAIL;
    CSettingDlg settingDlg(&hr, &face);
    ASSERT_EQ(S_OK, hr);
    HostThread host([&settingDlg] { return settingDlg.ShowModal(); });
    ASSERT_TRUE(host.WaitDone()) << "the dialog stayed open after a failed read";
    EXPECT_EQ(IDCANCEL, host.Result());
    EXPECT_EQ(nullptr, FindSettingDialog());
    EXPECT_EQ(1, face.references.load()) << "no reference is held after the failed read";
    EXPECT_EQ(0, face.writes.load());
    EXPECT_FALSE(testenv::FileExists(file.Path()));
}

// ---------------------------------------------------------------------------
// The window and its templates.

struct TemplateControl {
    int id;
    const wchar_t* className;
    const wchar_t* text;
    RECT units;  // x, y, width, height in dialog units
};

// Where the live dialog has a control compared with where the template puts it.
void ExpectLayout(HWND dialog, const std::vector<TemplateControl>& controls)
{
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    ASSERT_EQ(controls.size(), children.size());
    for (size_t i = 0; i < controls.size(); ++i) {
        const TemplateControl& expected = controls[i];
        SCOPED_TRACE(Narrow(expected.text[0] != 0 ? expected.text : expected.className));
        const HWND child = children[i];  // template order is creation order
        EXPECT_EQ(expected.id, static_cast<short>(GetDlgCtrlID(child)));
        wchar_t className[64] = {};
        GetClassNameW(child, className, 64);
        EXPECT_EQ(0, lstrcmpiW(expected.className, className)) << Narrow(className);
        if (expected.text[0] != 0) {
            EXPECT_EQ(Narrow(expected.text), Narrow(StoredText(child)));
        }
        // The dialog manager converts each of the four numbers on its own.
        RECT want = expected.units;
        MapDialogRect(dialog, &want);
        RECT have;
        GetWindowRect(child, &have);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&have), 2);
        EXPECT_EQ(want.left, have.left);
        EXPECT_EQ(want.top, have.top);
        EXPECT_EQ(want.right, have.right - have.left);
        // A drop-down list's window is its closed box; the template's height
        // is the height of the open list.
        if (lstrcmpiW(expected.className, L"ComboBox") != 0) {
            EXPECT_EQ(want.bottom, have.bottom - have.top);
        }
        EXPECT_TRUE(IsWindowVisible(child));
    }
}

const std::vector<TemplateControl> kFullTemplate = {
    {-1, L"Static", L"API:", {7, 7, 15, 8}},
    {IDC_API_LIST, L"ComboBox", L"", {7, 20, 172, 50}},
    {-1, L"Static", L"WASAPI Mode:", {7, 37, 50, 8}},
    {IDC_WASAPI_MODE_LIST, L"ComboBox", L"", {7, 50, 172, 50}},
    {-1, L"Static", L"ASIO buffer size:", {7, 67, 56, 8}},
    {IDC_BUFFER_SLIDER, TRACKBAR_CLASSW, L"", {7, 80, 142, 15}},
    {IDC_BUFFER_SIZE, L"Edit", L"", {152, 81, 27, 14}},
    {-1, L"Static", L"Kernel Streaming packets in flight:", {7, 99, 118, 8}},
    {IDC_KS_PACKETS_LIST, L"ComboBox", L"", {129, 97, 50, 120}},
    {IDC_LATENCY_TEXT, L"Static", L"", {7, 115, 172, 8}},
};

const std::vector<TemplateControl> kSizeOnlyTemplate = {
    {-1, L"Static", L"ASIO buffer size:", {7, 7, 56, 8}},
    {IDC_BUFFER_SLIDER, TRACKBAR_CLASSW, L"", {7, 20, 142, 15}},
    {IDC_BUFFER_SIZE, L"Edit", L"", {152, 21, 27, 14}},
};

// Caption, frame, owner, place and icon of a shown setting dialog.
void ExpectSettingWindow(HWND dialog, SIZE units)
{
    EXPECT_EQ("Setting", Narrow(StoredText(dialog)));
    EXPECT_EQ(nullptr, GetWindow(dialog, GW_OWNER)) << "the dialog has no owner window";
    const LONG_PTR style = GetWindowLongPtrW(dialog, GWL_STYLE);
    EXPECT_EQ(WS_POPUP, style & WS_POPUP);
    EXPECT_EQ(WS_CAPTION, style & WS_CAPTION);
    EXPECT_EQ(WS_SYSMENU, style & WS_SYSMENU);
    EXPECT_EQ(WS_EX_DLGMODALFRAME,
              GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);

    RECT client = {0, 0, units.cx, units.cy};
    MapDialogRect(dialog, &client);
    RECT have;
    GetClientRect(dialog, &have);
    EXPECT_EQ(client.right, have.right);
    EXPECT_EQ(client.bottom, have.bottom);

    // Centred on the screen's work area.
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT frame;
    GetWindowRect(dialog, &frame);
    EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 2);
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 2);

    // The small icon is the DLL's icon 102.
    const HICON icon = reinterpret_cast<HICON>(Send(dialog, WM_GETICON, ICON_SMALL, 0));
    EXPECT_NE(nullptr, icon);
    EXPECT_EQ(LoadIconW(g_hModule, MAKEINTRESOURCEW(IDI_HOLBRIX)), icon);
}

TEST_F(SettingDialog, FullTemplateOnVistaAndLater)
{
    ResetFile({L"DefSampleSize=256", L"APIMode=1", L"WASAPIMode=0"});
    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    ExpectSettingWindow(dialog, SIZE{186, 130});
    ExpectLayout(dialog, kFullTemplate);
    EXPECT_EQ(256, DisplayedSize(dialog, nullptr));
    EXPECT_EQ("WASAPI", Narrow(ListSelection(dialog, IDC_API_LIST)));
    EXPECT_EQ("Share Mode", Narrow(ListSelection(dialog, IDC_WASAPI_MODE_LIST)));
    EXPECT_TRUE(SaveScreenshot(dialog, L"setting-102.png"));
    CloseDialog(dialog, CloseBy::EscapeKey);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"256"}, {L"APIMode", L"1"}, {L"WASAPIMode", L"0"}, {L"KSPackets", L"16"}}));
}

// The packet list offers 2 to 16 in numeric order and shows the stored count
// (16 when missing or out of range); the line under it tells the Kernel
// Streaming latency for the size and count chosen, and follows both; closing
// stores the count.
TEST_F(SettingDialog, PacketsInFlightAndTheLatencyTheyGive)
{
    const struct {
        const char* what;
        std::vector<std::wstring> entries;
        const wchar_t* shown;
        int slideTo;            // -1: left where it is
        const wchar_t* choose;  // null: left as shown
        const wchar_t* latency;
        const wchar_t* stored;
        const wchar_t* screenshot;
    } cases[] = {
        {"missing, 256", {L"DefSampleSize=256"}, L"16", -1, nullptr,
         L"KS latency: input 10.8 ms, output 21.8 ms", L"16", L"setting-102-16-packets.png"},
        {"out of range, 4 chosen", {L"DefSampleSize=256", L"KSPackets=40"}, L"16", -1, L"4",
         L"KS latency: input 10.8 ms, output 9.8 ms", L"4", L"setting-102-4-packets.png"},
        {"8 stored, slider to 128", {L"DefSampleSize=256", L"KSPackets=8"}, L"8", 0, nullptr,
         L"KS latency: input 7.9 ms, output 10.9 ms", L"8", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetFile(c.entries);
        HostThread host(ControlPanelOf(driver));
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        std::vector<std::wstring> offered;
        for (int n = 2; n <= 16; ++n)
            offered.push_back(std::to_wstring(n));
        EXPECT_EQ(offered, ListItems(dialog, IDC_KS_PACKETS_LIST));
        EXPECT_EQ(Narrow(c.shown), Narrow(ListSelection(dialog, IDC_KS_PACKETS_LIST)));
        if (c.slideTo >= 0)
            DragSlider(dialog, c.slideTo);
        if (c.choose != nullptr) {
            ASSERT_TRUE(ChooseListItem(dialog, IDC_KS_PACKETS_LIST, c.choose));
        }
        EXPECT_EQ(Narrow(c.latency), Narrow(StoredText(GetDlgItem(dialog, IDC_LATENCY_TEXT))));
        if (c.screenshot != nullptr) {
            EXPECT_TRUE(SaveScreenshot(dialog, c.screenshot));
        }
        CloseDialog(dialog, CloseBy::EscapeKey);
        ASSERT_TRUE(host.WaitDone());
        std::wstring stored;
        ASSERT_TRUE(settingsfile::ConfigValue(file.Path(), kKeyKSPackets, stored));
        EXPECT_EQ(Narrow(c.stored), Narrow(stored));
    }
}

// The DLL's own dialog resources, read as the dialog manager reads them.
struct ItemResource {
    std::wstring className;  // or "#n" for a predefined class
    std::wstring text;
    int id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
};
struct DialogResource {
    DWORD style = 0;
    DWORD exStyle = 0;
    short cx = 0, cy = 0;
    std::wstring menu, windowClass, title, font;
    WORD pointSize = 0;
    std::vector<ItemResource> items;
};

class ResourceReader {
public:
    ResourceReader(const BYTE* begin, DWORD size) : m_begin(begin), m_at(begin), m_end(begin + size)
    {
    }
    bool ok() const { return m_ok; }
    WORD Word() { return Read<WORD>(); }
    DWORD Dword() { return Read<DWORD>(); }
    short Short() { return static_cast<short>(Read<WORD>()); }
    // A name or an ordinal ("#n"); empty for none.
    std::wstring NameOrOrdinal()
    {
        const WORD first = Word();
        if (first == 0)
            return L"";
        if (first == 0xFFFF)
            return L"#" + std::to_wstring(Word());
        std::wstring text(1, static_cast<wchar_t>(first));
        for (WORD c = Word(); m_ok && c != 0; c = Word())
            text += static_cast<wchar_t>(c);
        return text;
    }
    std::wstring Text() { return NameOrOrdinal(); }
    void Skip(size_t bytes) { Advance(bytes); }
    void AlignDword()
    {
        while ((m_at - m_begin) % 4 != 0)
            Advance(1);
    }

private:
    template <typename T>
    T Read()
    {
        T value = 0;
        if (m_at + sizeof value > m_end) {
            m_ok = false;
            return value;
        }
        memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    void Advance(size_t bytes)
    {
        if (m_at + bytes > m_end)
            m_ok = false;
        else
            m_at += bytes;
    }

    const BYTE* m_begin;
    const BYTE* m_at;
    const BYTE* m_end;
    bool m_ok = true;
};

bool LoadDialogResource(int id, DialogResource& dialog)
{
    const HRSRC found = FindResourceW(g_hModule, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    if (found == nullptr)
        return false;
    const HGLOBAL loaded = LoadResource(g_hModule, found);
    const BYTE* data = static_cast<const BYTE*>(LockResource(loaded));
    if (data == nullptr)
        return false;
    ResourceReader in(data, SizeofResource(g_hModule, found));
    const WORD version = in.Word();
    const WORD signature = in.Word();
    if (version != 1 || signature != 0xFFFF)
        return false;  // not an extended template
    in.Dword();        // help id
    dialog.exStyle = in.Dword();
    dialog.style = in.Dword();
    const WORD count = in.Word();
    in.Short();
    in.Short();
    dialog.cx = in.Short();
    dialog.cy = in.Short();
    dialog.menu = in.NameOrOrdinal();
    dialog.windowClass = in.NameOrOrdinal();
    dialog.title = in.Text();
    if (dialog.style & (DS_SETFONT | DS_SHELLFONT)) {
        dialog.pointSize = in.Word();
        in.Word();   // weight
        in.Skip(2);  // italic, character set
        dialog.font = in.Text();
    }
    for (WORD i = 0; i < count && in.ok(); ++i) {
        in.AlignDword();
        ItemResource item;
        in.Dword();  // help id
        item.exStyle = in.Dword();
        item.style = in.Dword();
        item.x = in.Short();
        item.y = in.Short();
        item.cx = in.Short();
        item.cy = in.Short();
        item.id = static_cast<int>(in.Dword());
        item.className = in.NameOrOrdinal();
        item.text = in.NameOrOrdinal();
        in.Skip(in.Word());  // creation data
        dialog.items.push_back(item);
    }
    return in.ok();
}

TEST_F(SettingDialog, TemplatesHaveTheDocumentedLayout)
{
    const DWORD dialogStyle = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION |
                              WS_SYSMENU;
    const DWORD label = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
    const DWORD list = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT;
    // The packet counts stand in numeric order: not sorted as text.
    const DWORD packetList = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
    const DWORD slider = WS_CHILD | WS_VISIBLE | WS_TABSTOP | TBS_HORZ | TBS_NOTICKS | TBS_BOTH;
    const DWORD display = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_READONLY |
                          ES_AUTOHSCROLL;
    // Predefined classes by ordinal: 0x81 edit, 0x82 static, 0x85 combo box.
    const std::wstring trackbar = L"msctls_trackbar32";
    struct Case {
        int id;
        short cx, cy;
        std::vector<ItemResource> items;
    };
    const Case cases[] = {
        {IDD_SETTING_SIZE_ONLY,
         186,
         42,
         {
             {L"#130", L"ASIO buffer size:", -1, label, 0, 7, 7, 56, 8},
             {trackbar, L"", IDC_BUFFER_SLIDER, slider, 0, 7, 20, 142, 15},
             {L"#129", L"", IDC_BUFFER_SIZE, display, 0, 152, 21, 27, 14},
         }},
        {IDD_SETTING_FULL,
         186,
         130,
         {
             {L"#130", L"API:", -1, label, 0, 7, 7, 15, 8},
             {L"#133", L"", IDC_API_LIST, list, 0, 7, 20, 172, 50},
             {L"#130", L"WASAPI Mode:", -1, label, 0, 7, 37, 50, 8},
             {L"#133", L"", IDC_WASAPI_MODE_LIST, list, 0, 7, 50, 172, 50},
             {L"#130", L"ASIO buffer size:", -1, label, 0, 7, 67, 56, 8},
             {trackbar, L"", IDC_BUFFER_SLIDER, slider, 0, 7, 80, 142, 15},
             {L"#129", L"", IDC_BUFFER_SIZE, display, 0, 152, 81, 27, 14},
             {L"#130", L"Kernel Streaming packets in flight:", -1, label, 0, 7, 99, 118, 8},
             {L"#133", L"", IDC_KS_PACKETS_LIST, packetList, 0, 129, 97, 50, 120},
             {L"#130", L"", IDC_LATENCY_TEXT, WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 7, 115, 172, 8},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        DialogResource dialog;
        ASSERT_TRUE(LoadDialogResource(c.id, dialog));
        EXPECT_EQ(dialogStyle, dialog.style) << std::hex << dialog.style;
        EXPECT_EQ(0u, dialog.exStyle);
        EXPECT_EQ(c.cx, dialog.cx);
        EXPECT_EQ(c.cy, dialog.cy);
        EXPECT_EQ("Setting", Narrow(dialog.title));
        EXPECT_EQ("", Narrow(dialog.menu));
        EXPECT_EQ("", Narrow(dialog.windowClass));
        EXPECT_EQ(8, dialog.pointSize);
        EXPECT_EQ("MS Shell Dlg", Narrow(dialog.font));
        ASSERT_EQ(c.items.size(), dialog.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            const ItemResource& want = c.items[i];
            const ItemResource& have = dialog.items[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(0, lstrcmpiW(want.className.c_str(), have.className.c_str()))
                << Narrow(have.className);
            EXPECT_EQ(Narrow(want.text), Narrow(have.text));
            EXPECT_EQ(want.id, static_cast<short>(have.id));
            EXPECT_EQ(want.style, have.style) << std::hex << have.style;
            EXPECT_EQ(want.exStyle, have.exStyle);
            EXPECT_EQ(want.x, have.x);
            EXPECT_EQ(want.y, have.y);
            EXPECT_EQ(want.cx, have.cx);
            EXPECT_EQ(want.cy, have.cy);
        }
    }
}

// ---------------------------------------------------------------------------
// Before Vista: template 101, buffer size only. Wine takes the Windows version
// of a program from the prefix when the program starts, so this runs in a
// child process of this program whose version is set to Windows XP.

// Sets HKCU\Software\Wine\AppDefaults\<program>\Version for programs started
// while it lives, and restores what was there.
class ScopedProgramVersion {
public:
    ScopedProgramVersion(const std::wstring& program, const std::wstring& version)
        : m_key(L"Software\\Wine\\AppDefaults\\" + program)
    {
        m_keyExisted = testenv::KeyExists(HKEY_CURRENT_USER, m_key);
        m_hadValue = testenv::ReadString(HKEY_CURRENT_USER, m_key, L"Version", m_oldValue);
        testenv::WriteString(HKEY_CURRENT_USER, m_key, L"Version", version);
    }
    ~ScopedProgramVersion()
    {
        if (!m_keyExisted) {
            testenv::DeleteTree(HKEY_CURRENT_USER, m_key);
        } else if (m_hadValue) {
            testenv::WriteString(HKEY_CURRENT_USER, m_key, L"Version", m_oldValue);
        } else {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, KEY_SET_VALUE, &key) ==
                ERROR_SUCCESS) {
                RegDeleteValueW(key, L"Version");
                RegCloseKey(key);
            }
        }
    }
    ScopedProgramVersion(const ScopedProgramVersion&) = delete;
    ScopedProgramVersion& operator=(const ScopedProgramVersion&) = delete;
    const std::wstring& Key() const { return m_key; }

private:
    std::wstring m_key;
    bool m_keyExisted = false;
    bool m_hadValue = false;
    std::wstring m_oldValue;
};

std::wstring ProgramPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring ProgramName()
{
    const std::wstring path = ProgramPath();
    return path.substr(path.rfind(L'\\') + 1);
}

// Runs a command line with this program's output handles; its exit code, or
// -1 when it cannot start, or -2 when it outlives the time and is ended.
int RunChild(const std::wstring& commandLine, DWORD timeoutMs)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::wstring line = commandLine;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    int code = -2;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        code = static_cast<int>(exitCode);
    } else {
        TerminateProcess(process.hProcess, 3);
        WaitForSingleObject(process.hProcess, kWaitMs);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST_F(SettingDialog, BeforeVistaOnlyTheSizeIsShownAndStored)
{
    // A Vista dialog would rewrite both of these as 1.
    ResetFile({L"APIMode=5", L"WASAPIMode=7"});
    const std::wstring screenshot = ScreenshotPath(L"setting-101.png");
    DeleteFileW(screenshot.c_str());
    std::wstring versionKey;
    {
        ScopedProgramVersion xp(ProgramName(), L"winxp");
        versionKey = xp.Key();
        ASSERT_TRUE(SetEnvironmentVariableW(kChildSettingsVariable, file.Path().c_str()));
        const int code = RunChild(L"\"" + ProgramPath() +
                                      L"\" --gtest_also_run_disabled_tests"
                                      L" --gtest_filter=SettingDialog.DISABLED_PreVistaChild",
                                  60000);
        SetEnvironmentVariableW(kChildSettingsVariable, nullptr);
        EXPECT_EQ(0, code) << "the child's own failures are in the output above";
    }
    EXPECT_FALSE(testenv::KeyExists(HKEY_CURRENT_USER, versionKey)) << "version key left behind";
    // This process keeps the version it started with.
    EXPECT_GE(WindowsMajorVersion(), 6u);
    // The child really drove a dialog: it saved the picture and moved the slider.
    EXPECT_TRUE(testenv::FileExists(screenshot));
    EXPECT_TRUE(Stored({{L"DefSampleSize", L"256"}, {L"APIMode", L"5"}, {L"WASAPIMode", L"7"}}));
}

// Only run by BeforeVistaOnlyTheSizeIsShownAndStored, in the child process.
TEST_F(SettingDialog, DISABLED_PreVistaChild)
{
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(0u, GetEnvironmentVariableW(kChildSettingsVariable, path, MAX_PATH))
        << "runs only as the child of BeforeVistaOnlyTheSizeIsShownAndStored";
    g_pSetting->SetPath(path);  // the fixture's file object gives the old path back

    ASSERT_EQ(5u, WindowsMajorVersion()) << "the child does not see Windows XP";
    EXPECT_FALSE(IsVistaOrLater());

    HostThread host(ControlPanelOf(driver));
    const HWND dialog = WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(nullptr, GetDlgItem(dialog, IDC_API_LIST));
    EXPECT_EQ(nullptr, GetDlgItem(dialog, IDC_WASAPI_MODE_LIST));
    ExpectSettingWindow(dialog, SIZE{186, 42});
    ExpectLayout(dialog, kSizeOnlyTemplate);
    EXPECT_EQ(512, DisplayedSize(dialog, nullptr));
    EXPECT_EQ(6, SliderPosition(dialog));
    EXPECT_TRUE(SaveScreenshot(dialog, L"setting-101.png"));
    DragSlider(dialog, 2);
    EXPECT_EQ(256, DisplayedSize(dialog, nullptr));
    CloseDialog(dialog, CloseBy::EnterKey);
    ASSERT_TRUE(host.WaitDone());
    EXPECT_EQ(ASE_OK, host.Result());
}

}  // namespace
