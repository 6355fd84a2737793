#pragma once
// Drives the setting dialog as a user would, from a thread other than the one
// whose modal loop runs it. Every wait has a time-out so that a broken dialog
// fails the test instead of hanging the run.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "settings/isetting.h"

namespace dlgtest {

constexpr DWORD kWaitMs = 10000;

// SendMessage with a time-out: a dialog whose thread stopped answering adds a
// test failure and answers -1 instead of hanging the test.
LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// The window's text as stored, without a message to its thread.
std::wstring StoredText(HWND window);

// Loads the built DLL (once per process) and points g_hModule at it, so that
// the dialog is made from the DLL's own templates and icon. False on failure.
bool UseDriverResources();

// This process's visible setting dialog other than except, or null.
HWND FindSettingDialog(HWND except = nullptr);
// Waits until such a dialog is visible: FindWindow can see it before
// WM_INITDIALOG has run, visibility comes after.
HWND WaitForSettingDialog(DWORD timeoutMs = kWaitMs, HWND except = nullptr);
bool WaitUntilGone(HWND dialog, DWORD timeoutMs = kWaitMs);

// What the controls show.
int DisplayedSize(HWND dialog, bool* numeric);
LRESULT SliderPosition(HWND dialog);
std::vector<std::wstring> ListItems(HWND dialog, int listId);
std::vector<LRESULT> ListItemData(HWND dialog, int listId);
std::wstring ListSelection(HWND dialog, int listId);

// A user's drag of the thumb to position: the trackbar is set by message,
// which does not notify, so the notifications of a drag are sent as well.
void DragSlider(HWND dialog, int position);
// A user's pick in a drop-down list: the selection and its CBN_SELCHANGE.
bool ChooseListItem(HWND dialog, int listId, const std::wstring& text);

enum class CloseBy { OkCommand, CancelCommand, EnterKey, EscapeKey, CloseMessage, CloseBox };
const char* CloseByName(CloseBy how);
void CloseDialog(HWND dialog, CloseBy how);

// Saves the dialog as screenshots\<name> beside the test program, once it is
// fully painted.
bool SaveScreenshot(HWND dialog, const std::wstring& name);
std::wstring ScreenshotPath(const std::wstring& name);

// Runs a call that shows a modal dialog on a thread of its own, as a host's
// window thread would. The destructor closes a dialog still left open.
class HostThread {
public:
    explicit HostThread(std::function<INT_PTR()> call);
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // True when the call has returned within the time.
    bool WaitDone(DWORD timeoutMs = kWaitMs);
    INT_PTR Result() const { return m_result.load(); }
    DWORD ThreadId() const { return m_threadId; }

private:
    static DWORD WINAPI Run(void* self);

    std::function<INT_PTR()> m_call;
    std::atomic<INT_PTR> m_result{-1};
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
};

// An ISetting face of our own: counts references, can refuse the interface or
// the read, and otherwise passes through to the settings file.
class FakeSetting : public ISetting {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
    HRESULT STDMETHODCALLTYPE GetDefSampleSize(int* size) override;
    HRESULT STDMETHODCALLTYPE SetDefSampleSize(int size) override;
    HRESULT STDMETHODCALLTYPE GetKSPackets(int* packets) override;
    HRESULT STDMETHODCALLTYPE SetKSPackets(int packets) override;
    HRESULT STDMETHODCALLTYPE GetKSLatencies(int bufferSize, int packets, long* input, long* output) override;

    HRESULT queryResult = S_OK;  // a failure here refuses every interface
    HRESULT readResult = S_OK;   // a failure here fails GetDefSampleSize
    std::atomic<LONG> references{1};
    std::atomic<int> writes{0};
};

}  // namespace dlgtest
