#pragma once
#include <windows.h>

class CGrenlowDriver;

constexpr const wchar_t* kDriverName = L"ASIO Holbrix";
constexpr UINT kNotifyIconId = 1;
constexpr UINT kNotifyCallbackMessage = WM_USER + 250;

// Icon windows of this DLL that still exist, on any thread. Each keeps the DLL
// loaded, as a live object does: its window procedure is ours.
LONG LiveIconWindows();

// The notification record size that the running shell accepts.
DWORD NotifyIconRecordSize(const OSVERSIONINFOW& version);

// Registers the hidden window's class (again, harmlessly, for every object)
// and creates the window that owns a driver object's icon.
HWND CreateIconWindow(CGrenlowDriver* driver);

LRESULT CALLBACK IconWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
