#pragma once
// What tests read and set of a driver object's state that no host call shows:
// the prepared buffers, the run, the icon record.
#include "core/driver_object.h"

class CDriverInspector {
public:
    static bool Running(const CGrenlowDriver& d) { return d.IsRunning(); }
    static void SetRunning(CGrenlowDriver& d, bool on) { d.m_run.running = on; }
    static bool HasRenderThread(const CGrenlowDriver& d) { return static_cast<bool>(d.m_run.renderThread); }
    static bool HasCaptureThread(const CGrenlowDriver& d) { return static_cast<bool>(d.m_run.captureThread); }
    static bool HasStreamingThread(const CGrenlowDriver& d) { return d.HasStreamingThread(); }

    static long BufferPosition(const CGrenlowDriver& d) { return d.m_run.bufferPosition; }
    static void SetBufferPosition(CGrenlowDriver& d, long position) { d.m_run.bufferPosition = position; }

    static long InputCount(const CGrenlowDriver& d) { return d.m_prepared.inputs.Count(); }
    static long OutputCount(const CGrenlowDriver& d) { return d.m_prepared.outputs.Count(); }
    static long InputChannel(const CGrenlowDriver& d, int j) { return d.m_prepared.inputs.Channel(j); }
    static int16_t* InputBuffer(const CGrenlowDriver& d, int j) { return d.m_prepared.inputs.Block(j); }
    static ASIOCallbacks* Callbacks(const CGrenlowDriver& d) { return d.m_prepared.callbacks; }

    static HWND IconWindow(const CGrenlowDriver& d) { return d.m_iconWindow; }
    static const NOTIFYICONDATAW& IconData(const CGrenlowDriver& d) { return d.m_iconData; }
};
