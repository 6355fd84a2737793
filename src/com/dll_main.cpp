// The DLL entry point. Process attach does the start-up work (paths, log,
// banner, version text); nothing here starts a thread.
#include <windows.h>

#include "base/boundary.h"
#include "com/startup.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Start-up builds paths and banner lines in strings; a failure there
    // shortens the log, never the host's load of the DLL.
    GuardedVoid([&] {
        if (reason == DLL_PROCESS_ATTACH)
            OnProcessAttach(instance);
        else if (reason == DLL_PROCESS_DETACH)
            OnProcessDetach();
    });
    return TRUE;
}
