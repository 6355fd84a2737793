// A host program for the tests that need processes of their own (and of the
// other architecture) around the built DLL. One command per run:
//   log <dll> <creations> <ready semaphore> <go event>
//       loads the DLL, tells the test it is ready, waits for the go, then gets
//       the class factory and creates the driver <creations> times.
// The exit code is 0 on success, otherwise the HostExit below.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// {711FB003-A80D-43F4-ACD2-5BDBF01703E3}, the driver's class id.
const CLSID kDriverClsid = {
    0x711fb003, 0xa80d, 0x43f4, {0xac, 0xd2, 0x5b, 0xdb, 0xf0, 0x17, 0x03, 0xe3}};

enum HostExit : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitNoLibrary = 3,
    kExitNoExport = 4,
    kExitNoSync = 5,
    kExitNoGo = 6,
    kExitNoFactory = 7,
};

constexpr DWORD kGoWaitMs = 60000;

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

int HammerLog(const wchar_t* dll, int creations, const wchar_t* readyName, const wchar_t* goName)
{
    HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, readyName);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, goName);
    if (ready == nullptr || go == nullptr)
        return kExitNoSync;
    HMODULE module = LoadLibraryW(dll);
    if (module == nullptr)
        return kExitNoLibrary;
    const auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    if (getClassObject == nullptr)
        return kExitNoExport;
    ReleaseSemaphore(ready, 1, nullptr);
    if (WaitForSingleObject(go, kGoWaitMs) != WAIT_OBJECT_0)
        return kExitNoGo;

    // Each creation writes one "APIMode" line, whatever its answer.
    for (int i = 0; i < creations; ++i) {
        IClassFactory* factory = nullptr;
        if (FAILED(getClassObject(kDriverClsid, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory))))
            return kExitNoFactory;
        IUnknown* driver = nullptr;
        if (SUCCEEDED(factory->CreateInstance(nullptr, kDriverClsid,
                                              reinterpret_cast<void**>(&driver))))
            driver->Release();
        factory->Release();
    }
    FreeLibrary(module);
    CloseHandle(go);
    CloseHandle(ready);
    return kExitOk;
}

}  // namespace

int main()
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2)
        return kExitUsage;
    const std::wstring command = argv[1];
    int result = kExitUsage;
    if (command == L"log" && argc == 6)
        result = HammerLog(argv[2], _wtoi(argv[3]), argv[4], argv[5]);
    LocalFree(argv);
    return result;
}
