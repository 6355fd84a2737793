#pragma once
#include <windows.h>

// Owns one kernel handle and closes it exactly once, through Closer::Close.
// Empty is the value the handle's creator answers on failure: null for
// events and threads, INVALID_HANDLE_VALUE for CreateFile's handles. Neither
// is ever closed.
template <class Closer>
class CHandleOf {
public:
    CHandleOf() = default;
    explicit CHandleOf(HANDLE handle) : m_handle(handle) {}
    ~CHandleOf() { Close(); }
    CHandleOf(const CHandleOf&) = delete;
    CHandleOf& operator=(const CHandleOf&) = delete;

    HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return IsOpen(m_handle); }
    void Reset() { Reset(Closer::Empty()); }
    void Reset(HANDLE handle)
    {
        Close();
        m_handle = handle;
    }

private:
    static bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    void Close()
    {
        if (IsOpen(m_handle))
            Closer::Close(m_handle);
        m_handle = Closer::Empty();
    }

    HANDLE m_handle = Closer::Empty();
};

struct Win32HandleCloser {
    static HANDLE Empty() { return nullptr; }
    static void Close(HANDLE handle) { CloseHandle(handle); }
};

// Events, threads, files of the process itself.
using CHandle = CHandleOf<Win32HandleCloser>;
