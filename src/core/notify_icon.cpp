#include "core/notify_icon.h"

#include <shellapi.h>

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
    iconData.cbSize = sizeof iconData;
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
    if (iconWindow != nullptr) {
        Shell_NotifyIconW(NIM_DELETE, &iconData);
        DestroyWindow(iconWindow);
        iconWindow = nullptr;
    }
}
