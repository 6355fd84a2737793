#include "core/notify_icon.h"

#include <shellapi.h>

#include "base/boundary.h"
#include "base/module.h"
#include "core/driver_object.h"
#include "diagnostics/format_text.h"

namespace {

void BuildTip(const CGrenlowDriver& driver, bool withBufferSize, wchar_t* tip, size_t capacity)
{
    if (withBufferSize)
        FormatText(tip, capacity, L"%s v%s%s-Buffer Size %d", kDriverName,
                   g_driverVersionText.c_str(), driver.AudioPathText(),
                   static_cast<int>(driver.bufferSize));
    else
        FormatText(tip, capacity, L"%s v%s%s", kDriverName, g_driverVersionText.c_str(),
                   driver.AudioPathText());
}

}  // namespace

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
    // A window of ours counts as a live object: the DLL must not unload while
    // the system can still call this procedure (the window may outlive its
    // driver object until its own thread destroys it).
    if (message == WM_NCCREATE)
        InterlockedIncrement(&g_objectCount);
    else if (message == WM_NCDESTROY)
        InterlockedDecrement(&g_objectCount);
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
    iconWindow = CreateIconWindow(this);
    ZeroMemory(&iconData, sizeof iconData);
    iconData.cbSize = NotifyIconRecordSize(WindowsVersion());
    iconData.hWnd = iconWindow;
    iconData.uCallbackMessage = kNotifyCallbackMessage;
    iconData.hIcon = LoadIconW(g_hModule, MAKEINTRESOURCEW(kIconResourceId));
    iconData.uID = kNotifyIconId;
    iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    BuildTip(*this, false, iconData.szTip, ARRAYSIZE(iconData.szTip));
    Shell_NotifyIconW(NIM_ADD, &iconData);
}

void CGrenlowDriver::UpdateNotifyIcon()
{
    BuildTip(*this, true, iconData.szTip, ARRAYSIZE(iconData.szTip));
    Shell_NotifyIconW(NIM_MODIFY, &iconData);
}

void CGrenlowDriver::RemoveNotifyIcon()
{
    // The icon goes while its window still exists: deleting it after the
    // window is gone fails and costs seconds on some shells (measured: 2 s each
    // under Wine), and hosts release driver objects dozens of times in a row.
    if (iconWindow == nullptr)
        return;
    Shell_NotifyIconW(NIM_DELETE, &iconData);
    // Only the window's own thread can destroy it. From any other thread
    // (hosts release on threads of their choice) the window is asked to
    // close itself; it stays counted until its thread does so, or ends.
    if (GetWindowThreadProcessId(iconWindow, nullptr) == GetCurrentThreadId())
        DestroyWindow(iconWindow);
    else
        PostMessageW(iconWindow, WM_CLOSE, 0, 0);
    iconWindow = nullptr;
}
