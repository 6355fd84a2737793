// The DLL entry point. Process attach does the start-up work (paths, log,
// banner, version text); nothing here starts a thread.
#include <windows.h>

#include "base/boundary.h"
#include "com/startup.h"
#include "core/notify_icon.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // Start-up builds paths and banner lines in strings; a failure there
    // shortens the log, never the host's load of the DLL.
    GuardedVoid([&] {
        if (reason == DLL_PROCESS_ATTACH)
            OnProcessAttach(instance);
        else if (reason == DLL_PROCESS_DETACH)
            OnProcessDetach();
        // A DLL's window classes outlive it: the icon window's class would
        // keep a window procedure in memory no longer ours, and a later load
        // at another address would register a second one. No icon window is
        // left (DllCanUnloadNow counts them). At process exit nothing is.
        if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
            UnregisterClassW(kDriverName, instance);
    });
    return TRUE;
}
