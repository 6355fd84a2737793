// A host program with a version resource of its own: it loads the DLL named
// on its command line, as a host does, frees it and exits (0 when loaded).
#include <windows.h>
#include <shellapi.h>

int main()
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return 2;
    HMODULE module = argc == 2 ? LoadLibraryW(argv[1]) : nullptr;
    LocalFree(argv);
    if (module == nullptr)
        return 1;
    FreeLibrary(module);
    return 0;
}
