#include "dialog_harness.h"

#include <gtest/gtest.h>
#include <commctrl.h>

#include <cwchar>
#include <utility>

#include "base/guids.h"
#include "core/stream_latency.h"
#include "base/module.h"
#include "png_writer.h"
#include "resource.h"
#include "settings/setting.h"
#include "test_env.h"

namespace dlgtest {

namespace {

constexpr DWORD kPollMs = 10;
// Wine paints into a window surface and hands it to the X server a little
// later; a screenshot taken at once may miss the last strokes.
constexpr DWORD kSurfaceFlushMs = 400;

struct Search {
    HWND except;
    HWND found;
};

BOOL CALLBACK MatchSettingDialog(HWND window, LPARAM context)
{
    Search* search = reinterpret_cast<Search*>(context);
    if (window == search->except || !IsWindowVisible(window))
        return TRUE;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId())
        return TRUE;
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (std::wstring(name) == L"#32770" && StoredText(window) == L"Setting") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK MatchThreadDialog(HWND window, LPARAM context)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (std::wstring(name) != L"#32770")
        return TRUE;
    *reinterpret_cast<HWND*>(context) = window;
    return FALSE;
}

// The dialog of a thread, shown or not.
HWND DialogOfThread(DWORD threadId)
{
    HWND found = nullptr;
    EnumThreadWindows(threadId, MatchThreadDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

void PostKey(HWND dialog, WPARAM key, UINT scanCode)
{
    // Keys go to the focused control; the dialog's loop turns Enter and
    // Escape into IDOK and IDCANCEL.
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    HWND target = dialog;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) &&
        info.hwndFocus != nullptr)
        target = info.hwndFocus;
    const LPARAM down = 1 | (static_cast<LPARAM>(scanCode) << 16);
    PostMessageW(target, WM_KEYDOWN, key, down);
    PostMessageW(target, WM_KEYUP, key, down | (1L << 30) | (1L << 31));
}

}  // namespace

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, kWaitMs, &answer) == 0) {
        ADD_FAILURE() << "window " << window << " did not answer message 0x" << std::hex
                      << message;
        return -1;
    }
    return static_cast<LRESULT>(answer);
}

std::wstring StoredText(HWND window)
{
    wchar_t text[256] = {};
    InternalGetWindowText(window, text, 256);
    return text;
}

bool UseDriverResources()
{
    static HMODULE dll = LoadLibraryW(testenv::DllPath().c_str());
    if (dll != nullptr)
        g_hModule = dll;
    return dll != nullptr;
}

HWND FindSettingDialog(HWND except)
{
    Search search = {except, nullptr};
    EnumWindows(MatchSettingDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForSettingDialog(DWORD timeoutMs, HWND except)
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        const HWND dialog = FindSettingDialog(except);
        if (dialog != nullptr)
            return dialog;
        if (GetTickCount64() >= end)
            return nullptr;
        Sleep(kPollMs);
    }
}

bool WaitUntilGone(HWND dialog, DWORD timeoutMs)
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (IsWindow(dialog)) {
        if (GetTickCount64() >= end)
            return false;
        Sleep(kPollMs);
    }
    return true;
}

int DisplayedSize(HWND dialog, bool* numeric)
{
    // What GetDlgItemInt reads, with a time-out.
    wchar_t text[32] = {};
    Send(Item(dialog, IDC_BUFFER_SIZE), WM_GETTEXT, 32, reinterpret_cast<LPARAM>(text));
    wchar_t* end = nullptr;
    const long value = wcstol(text, &end, 10);
    if (numeric != nullptr)
        *numeric = text[0] != L'\0' && *end == L'\0';
    return static_cast<int>(value);
}

LRESULT SliderPosition(HWND dialog)
{
    return Send(Item(dialog, IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0);
}

std::vector<std::wstring> ListItems(HWND dialog, int listId)
{
    std::vector<std::wstring> items;
    const HWND list = Item(dialog, listId);
    const LRESULT count = Send(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = Send(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length == CB_ERR)
            break;
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        Send(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&text[0]));
        text.resize(static_cast<size_t>(length));
        items.push_back(text);
    }
    return items;
}

std::vector<LRESULT> ListItemData(HWND dialog, int listId)
{
    std::vector<LRESULT> data;
    const HWND list = Item(dialog, listId);
    const LRESULT count = Send(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
        data.push_back(Send(list, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
    return data;
}

std::wstring ListSelection(HWND dialog, int listId)
{
    const LRESULT index = Send(Item(dialog, listId), CB_GETCURSEL, 0, 0);
    if (index == CB_ERR)
        return L"<none>";
    const std::vector<std::wstring> items = ListItems(dialog, listId);
    return static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)]
                                                     : L"<bad index>";
}

void DragSlider(HWND dialog, int position)
{
    const HWND slider = Item(dialog, IDC_BUFFER_SLIDER);
    Send(slider, TBM_SETPOS, TRUE, position);
    // What the trackbar sends its parent while the thumb is dragged and let go.
    const WORD codes[] = {TB_THUMBTRACK, TB_THUMBPOSITION, TB_ENDTRACK};
    for (WORD code : codes) {
        const WORD shown = code == TB_ENDTRACK ? 0 : static_cast<WORD>(position);
        Send(dialog, WM_HSCROLL, MAKEWPARAM(code, shown), reinterpret_cast<LPARAM>(slider));
    }
}

bool ChooseListItem(HWND dialog, int listId, const std::wstring& text)
{
    const HWND list = Item(dialog, listId);
    const LRESULT index =
        Send(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                     reinterpret_cast<LPARAM>(text.c_str()));
    if (index == CB_ERR)
        return false;
    Send(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    Send(dialog, WM_COMMAND, MAKEWPARAM(listId, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    return true;
}

const char* CloseByName(CloseBy how)
{
    switch (how) {
    case CloseBy::OkCommand:
        return "WM_COMMAND IDOK";
    case CloseBy::CancelCommand:
        return "WM_COMMAND IDCANCEL";
    case CloseBy::EnterKey:
        return "Enter";
    case CloseBy::EscapeKey:
        return "Escape";
    case CloseBy::CloseMessage:
        return "WM_CLOSE";
    case CloseBy::CloseBox:
        return "close box (SC_CLOSE)";
    }
    return "?";
}

void CloseDialog(HWND dialog, CloseBy how)
{
    switch (how) {
    case CloseBy::OkCommand:
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        break;
    case CloseBy::CancelCommand:
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        break;
    case CloseBy::EnterKey:
        PostKey(dialog, VK_RETURN, 0x1C);
        break;
    case CloseBy::EscapeKey:
        PostKey(dialog, VK_ESCAPE, 0x01);
        break;
    case CloseBy::CloseMessage:
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        break;
    case CloseBy::CloseBox:
        PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
    }
}

std::wstring ScreenshotPath(const std::wstring& name)
{
    const std::wstring folder = testenv::ProgramFolder() + L"\\screenshots";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\" + name;
}

bool SaveScreenshot(HWND dialog, const std::wstring& name)
{
    // Painted by the dialog's thread once its queue is idle, after this round trip.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    Send(dialog, WM_NULL);
    Sleep(kSurfaceFlushMs);
    return SaveWindowPng(dialog, ScreenshotPath(name));
}

HostThread::HostThread(std::function<INT_PTR()> call) : m_call(std::move(call))
{
    m_thread = CreateThread(nullptr, 0, Run, this, 0, &m_threadId);
}

HostThread::~HostThread()
{
    if (m_thread == nullptr)
        return;
    if (!WaitDone(0)) {
        // A failed test left its dialog open: close it as a user would, then
        // harder, so that the program can end.
        const UINT messages[] = {WM_COMMAND, WM_CLOSE};
        for (UINT message : messages) {
            const HWND dialog = DialogOfThread(m_threadId);
            if (dialog != nullptr)
                PostMessageW(dialog, message, message == WM_COMMAND ? IDCANCEL : 0, 0);
            if (WaitDone(kWaitMs))
                break;
        }
    }
    // If it is still running the process ends it; leave its state alone.
    if (WaitDone(0))
        CloseHandle(m_thread);
}

bool HostThread::WaitDone(DWORD timeoutMs)
{
    return m_thread != nullptr && WaitForSingleObject(m_thread, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WINAPI HostThread::Run(void* self)
{
    HostThread* host = static_cast<HostThread*>(self);
    host->m_result = host->m_call();
    return 0;
}

HRESULT STDMETHODCALLTYPE FakeSetting::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (FAILED(queryResult))
        return queryResult;
    if (!IsEqualIID(iid, IID_ISetting) && !IsEqualIID(iid, IID_IUnknown))
        return E_NOINTERFACE;
    *out = static_cast<ISetting*>(this);
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSetting::GetDefSampleSize(int* size)
{
    if (FAILED(readResult))
        return readResult;
    return SettingGetDefSampleSize(size);
}

HRESULT STDMETHODCALLTYPE FakeSetting::SetDefSampleSize(int size)
{
    ++writes;
    return SettingSetDefSampleSize(size);
}

HRESULT STDMETHODCALLTYPE FakeSetting::GetKSPackets(int* packets) { return SettingGetKSPackets(packets); }

HRESULT STDMETHODCALLTYPE FakeSetting::SetKSPackets(int packets)
{
    ++writes;
    return SettingSetKSPackets(packets);
}

HRESULT STDMETHODCALLTYPE FakeSetting::GetKSLatencies(int bufferSize, int packets, long* input, long* output)
{
    const StreamTiming timing = KsStreamTiming(packets);
    *input = timing.InputLatency(bufferSize);
    *output = timing.OutputLatency(bufferSize);
    return S_OK;
}

}  // namespace dlgtest
