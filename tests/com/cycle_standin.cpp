// A DLL of the load-cycle test: built twice from this source, once as the
// driver is (holbrix_flat_unload) and once as the run-time links by itself,
// so that the test sees both what the mend gives back and that its probes
// see the run-time's leak where nothing mends it. It uses what every C++ DLL
// of ours uses: a heap string, a function-local static.
#include <windows.h>

#include <string>

namespace {

std::string* g_text = nullptr;

const std::wstring& LocalText()
{
    static const std::wstring text(L"a function-local static, longer than a short string");
    return text;
}

}  // namespace

extern "C" __declspec(dllexport) int CycleStandinTouch()
{
    return static_cast<int>((g_text != nullptr ? g_text->size() : 0) + LocalText().size());
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_text = new (std::nothrow) std::string("a heap string, longer than a short string");
    } else if (reason == DLL_PROCESS_DETACH) {
        delete g_text;
        g_text = nullptr;
    }
    return TRUE;
}
