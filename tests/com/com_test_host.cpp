// A host program for the tests that need processes of their own (and of the
// other architecture) around the built DLL. One command per run:
//   log <dll> <creations> <ready semaphore> <go event>
//       loads the DLL, tells the test it is ready, waits for the go, then gets
//       the class factory and creates the driver <creations> times.
//   factory <dll>
//       gets the registered driver's class factory through COM (no
//       LockServer), asks COM to free unused libraries, creates the driver
//       through the factory it still holds, releases everything and checks
//       that COM then unloads the DLL.
//   create
//       creates the registered driver as a host does; the exit code is the
//       HRESULT of CoCreateInstance.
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
    kExitNoApartment = 10,
    kExitNotLoaded = 11,
    kExitUnloadedUnderFactory = 12,
    kExitCreationChanged = 13,
    kExitStaysLoaded = 14,
};

constexpr int kFreeRounds = 20;
constexpr DWORD kFreeRoundMs = 50;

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

// Asks COM to free what it can, in each way a host may, more than once: Wine
// may put off an unload to a later call.
void FreeUnusedLibraries()
{
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibraries();
    Sleep(kFreeRoundMs);
    CoFreeUnusedLibrariesEx(0, 0);
}

int HoldFactory(const wchar_t* dll)
{
    if (FAILED(CoInitialize(nullptr)))
        return kExitNoApartment;
    IClassFactory* factory = nullptr;
    if (FAILED(CoGetClassObject(kDriverClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory))))
        return kExitNoFactory;
    if (GetModuleHandleW(dll) == nullptr)
        return kExitNotLoaded;
    IUnknown* driver = nullptr;
    const HRESULT first =
        factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&driver));
    if (SUCCEEDED(first))
        driver->Release();

    FreeUnusedLibraries();
    // Had COM unloaded the DLL, the next call through the factory would crash.
    if (GetModuleHandleW(dll) == nullptr)
        return kExitUnloadedUnderFactory;
    driver = nullptr;
    const HRESULT second =
        factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&driver));
    if (SUCCEEDED(second))
        driver->Release();
    if (second != first)
        return kExitCreationChanged;

    factory->Release();
    bool unloaded = false;
    for (int round = 0; round < kFreeRounds && !unloaded; ++round) {
        FreeUnusedLibraries();
        unloaded = GetModuleHandleW(dll) == nullptr;
    }
    CoUninitialize();
    return unloaded ? kExitOk : kExitStaysLoaded;
}

int CreateRegistered()
{
    if (FAILED(CoInitialize(nullptr)))
        return kExitNoApartment;
    IUnknown* driver = nullptr;
    const HRESULT hr = CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                                        reinterpret_cast<void**>(&driver));
    if (SUCCEEDED(hr))
        driver->Release();
    CoUninitialize();
    return static_cast<int>(hr);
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
    else if (command == L"factory" && argc == 3)
        result = HoldFactory(argv[2]);
    else if (command == L"create" && argc == 2)
        result = CreateRegistered();
    LocalFree(argv);
    return result;
}
