#pragma once
#include <windows.h>

#include <atomic>
#include <vector>

#include "settings/isetting.h"
#include "settings/setting.h"

// Templates 101 (size only) and 102 (with the API choices) and their controls.
#include "resource.h"

// The control-panel dialog; stores the choices through ISetting when it closes.
class CSettingDlg {
public:
    CSettingDlg(HRESULT* result, ISetting* settingsFace);
    virtual ~CSettingDlg();
    CSettingDlg(const CSettingDlg&) = delete;
    CSettingDlg& operator=(const CSettingDlg&) = delete;

    // Shows the dialog modally (template 102 on Vista or later, else 101).
    // openWindow, when given, holds the dialog's window while it shows;
    // closeAsked, when given, is a close asked for before the window was
    // there: the dialog confirms and closes itself as soon as it is.
    INT_PTR ShowModal(std::atomic<HWND>* openWindow = nullptr,
                      std::atomic<bool>* closeAsked = nullptr);

    void OnInitDialog();
    void OnSliderMoved();
    // The packet list's choice changed: the latency line follows it.
    void OnPacketsChosen();
    void Close(int result);

    HWND Window() const { return window; }
    void AttachWindow(HWND dialogWindow)
    {
        window = dialogWindow;
        if (openWindow != nullptr)
            openWindow->store(dialogWindow);
        // After the window is published: a closer either finds it, or has
        // asked already and is seen here (both orders are sequentially
        // consistent, so one of the two sides always sees the other).
        if (closeAsked != nullptr && closeAsked->exchange(false))
            PostMessageW(dialogWindow, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
    }
    bool VistaOrLater() const { return vistaOrLater; }

private:
    void FillList(int controlId, const NameTableRow* rows, int rowCount);
    void SelectByData(int controlId, int data);
    int SelectedData(int controlId) const;
    int SliderSize() const;
    // "KS latency: input I ms, output O ms" for the slider's
    // size and the packet list's choice (template 102 only).
    void ShowLatency();

    ISetting* setting;
    std::vector<int> bufferSizes;
    bool vistaOrLater;
    HWND window;
    std::atomic<HWND>* openWindow = nullptr;
    std::atomic<bool>* closeAsked = nullptr;
};

INT_PTR CALLBACK SettingDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// True on Windows Vista (major version 6) and later.
bool IsVistaOrLater();
