// The DLL entry point. Process attach does the start-up work (paths, log,
// banner, version text); nothing here starts a thread.
#include <windows.h>

#include "com/startup.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        OnProcessAttach(instance);
    else if (reason == DLL_PROCESS_DETACH)
        OnProcessDetach();
    return TRUE;
}
