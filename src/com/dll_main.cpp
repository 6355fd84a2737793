// Process attach: log and settings paths from the DLL's base name, the
// start-up banner and the driver version text. Nothing here starts a thread.
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "com/module.h"
#include "com/startup.h"
#include "diagnostics/log.h"
#include "settings/setting.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        OnProcessAttach(instance);
    else if (reason == DLL_PROCESS_DETACH)
        OnProcessDetach();
    return TRUE;
}
