#include "settings/control_panel.h"

#include "base/boundary.h"
#include "settings/setting_dlg.h"

ASIOError CControlPanel::Show(ISetting* settingsFace)
{
    return Guarded(static_cast<ASIOError>(ASE_NotPresent), [&] { return ShowOrClose(settingsFace); });
}

ASIOError CControlPanel::ShowOrClose(ISetting* settingsFace)
{
    if (m_open.exchange(true)) {
        // Asked first, then looked for: the dialog publishes its window
        // first, then looks at the request, so one of the two sees the other.
        m_closeAsked.store(true);
        const HWND window = m_window.load();
        if (window != nullptr && m_closeAsked.exchange(false)) {
            // Close(IDOK) must run on the dialog's own thread, inside its loop.
            if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
                SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
            else
                PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
        }
        // The call that shows the dialog clears the flag once it has closed,
        // so no further call opens a second dialog while this one goes.
        return ASE_OK;
    }

    // However this call ends, even by a throw, the panel can open again.
    struct Closed {
        CControlPanel& panel;
        ~Closed()
        {
            panel.m_window = nullptr;
            panel.m_closeAsked = false;
            panel.m_open = false;
        }
    } closed{*this};
    HRESULT hr = S_OK;
    CSettingDlg dialog(&hr, settingsFace);
    if (FAILED(hr))
        return ASE_NotPresent;
    dialog.ShowModal(&m_window, &m_closeAsked);
    return ASE_OK;
}
