#pragma once
#include <windows.h>

#include <atomic>

#include "asio/asio.h"
#include "settings/isetting.h"

// The control-panel state of one back end: whether its setting dialog is open
// and which window it is. A second controlPanel call, from this or another
// thread, confirms and closes the open dialog instead of opening another.
class CControlPanel {
public:
    CControlPanel() = default;
    CControlPanel(const CControlPanel&) = delete;
    CControlPanel& operator=(const CControlPanel&) = delete;

    // Shows the dialog modally for settingsFace, or closes the one that is open.
    // ASE_OK, or ASE_NotPresent when the dialog cannot be made.
    ASIOError Show(ISetting* settingsFace);

    bool IsOpen() const { return m_open.load(); }
    HWND OpenWindow() const { return m_window.load(); }

private:
    ASIOError ShowOrClose(ISetting* settingsFace);

    std::atomic<bool> m_open{false};
    // The window, not the dialog object: another thread may only post to it,
    // and a stale handle is harmless where a stale object pointer is not.
    std::atomic<HWND> m_window{nullptr};
    // A second call that came while the dialog was being made, before its
    // window was there to be closed.
    std::atomic<bool> m_closeAsked{false};
};
