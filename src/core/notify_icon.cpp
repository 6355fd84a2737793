#include "core/notify_icon.h"

#include <shellapi.h>

#include <atomic>

#include "base/boundary.h"
#include "base/module.h"
#include "core/driver_object.h"
#include "diagnostics/format_text.h"
#include "resource.h"

namespace {

void BuildTip(const CGrenlowDriver& driver, bool withBufferSize, wchar_t* tip, size_t capacity)
{
    if (withBufferSize)
        FormatText(tip, capacity, L"%s v%s%s-Buffer Size %d", kDriverName,
                   g_driverVersionText.c_str(), driver.AudioPathText(),
                   static_cast<int>(driver.BufferSize()));
    else
        FormatText(tip, capacity, L"%s v%s%s", kDriverName, g_driverVersionText.c_str(),
                   driver.AudioPathText());
}

// The icon windows that exist. A window may outlive its driver object until
// its own thread destroys it, and the DLL must not unload while the system can
// still call its procedure. A thread that ends destroys its windows without
// telling them (measured under Wine), so a window found gone is dropped too.
// Slots are claimed and freed atomically: windows come and go on any thread.
constexpr size_t kMaxIconWindows = 256;
std::atomic<HWND> g_iconWindows[kMaxIconWindows];

bool TrackIconWindow(HWND window)
{
    for (auto& slot : g_iconWindows) {
        HWND empty = nullptr;
        if (slot.compare_exchange_strong(empty, window))
            return true;
    }
    return false;
}

void ForgetIconWindow(HWND window)
{
    for (auto& slot : g_iconWindows) {
        HWND held = window;
        if (slot.compare_exchange_strong(held, nullptr))
            return;
    }
}

}  // namespace

LONG LiveIconWindows()
{
    LONG live = 0;
    for (auto& slot : g_iconWindows) {
        HWND window = slot.load();
        if (window == nullptr)
            continue;
        if (IsWindow(window))
            ++live;
        else
            slot.compare_exchange_strong(window, nullptr);
    }
    return live;
}

DWORD NotifyIconRecordSize(const OSVERSIONINFOW& version)
{
    // Shells before Vista refuse the longer record.
    if (version.dwMajorVersion >= 6)
        return sizeof(NOTIFYICONDATAW);
    if (version.dwMajorVersion == 5 && version.dwMinorVersion >= 1)
        return NOTIFYICONDATAW_V3_SIZE;
    return NOTIFYICONDATAW_V2_SIZE;
}

HWND CreateIconWindow(CGrenlowDriver* driver)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = IconWndProc;
    windowClass.cbWndExtra = sizeof(LONG);
    windowClass.hInstance = g_hModule;
    windowClass.lpszClassName = kDriverName;
    RegisterClassW(&windowClass);  // fails once the class exists; the window is made anyway
    return CreateWindowExW(0, kDriverName, kDriverName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           g_hModule, driver);
}

LRESULT CALLBACK IconWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE && !TrackIconWindow(window))
        return FALSE;  // untracked, it could outlive the DLL: no window, no icon
    if (message == WM_NCDESTROY)
        ForgetIconWindow(window);
    if (message == WM_CREATE) {
        const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // Slot 0 holds 32 bits; a 64-bit object address does not fit, so it only
        // marks the window as a driver's (nothing reads the object back).
        SetWindowLongW(window, 0,
                       static_cast<LONG>(reinterpret_cast<LONG_PTR>(create->lpCreateParams)));
    }
    if (GetWindowLongW(window, 0) != 0) {
        if (message == WM_CREATE)
            return 0;
        if (message == WM_DESTROY) {
            SetWindowLongW(window, 0, 0);
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CGrenlowDriver::AddNotifyIcon()
{
    m_iconWindow = CreateIconWindow(this);
    ZeroMemory(&m_iconData, sizeof m_iconData);
    m_iconData.cbSize = NotifyIconRecordSize(WindowsVersion());
    m_iconData.hWnd = m_iconWindow;
    m_iconData.uCallbackMessage = kNotifyCallbackMessage;
    m_iconData.hIcon = LoadIconW(g_hModule, MAKEINTRESOURCEW(IDI_HOLBRIX));
    m_iconData.uID = kNotifyIconId;
    m_iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    BuildTip(*this, false, m_iconData.szTip, ARRAYSIZE(m_iconData.szTip));
    Shell_NotifyIconW(NIM_ADD, &m_iconData);
}

void CGrenlowDriver::UpdateNotifyIcon()
{
    BuildTip(*this, true, m_iconData.szTip, ARRAYSIZE(m_iconData.szTip));
    Shell_NotifyIconW(NIM_MODIFY, &m_iconData);
}

void CGrenlowDriver::RemoveNotifyIcon()
{
    // The icon goes while its window still exists: deleting it after the
    // window is gone fails and costs seconds on some shells (measured: 2 s each
    // under Wine), and hosts release driver objects dozens of times in a row.
    if (m_iconWindow == nullptr)
        return;
    Shell_NotifyIconW(NIM_DELETE, &m_iconData);
    // Only the window's own thread can destroy it. From any other thread
    // (hosts release on threads of their choice) the window is asked to
    // close itself; it stays counted until its thread does so, or ends.
    if (GetWindowThreadProcessId(m_iconWindow, nullptr) == GetCurrentThreadId())
        DestroyWindow(m_iconWindow);
    else
        PostMessageW(m_iconWindow, WM_CLOSE, 0, 0);
    m_iconWindow = nullptr;
}
