#include "fuzz/event_pool.h"

#include <cstring>
#include <vector>

namespace ksfuzz {

namespace {

using CreateEventFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);

CreateEventFn g_createEvent = nullptr;
CloseHandleFn g_closeHandle = nullptr;
// Free events, and every event of the pool (to tell them from other handles).
// One thread uses them: the fuzzer makes no other.
std::vector<HANDLE> g_free;
std::vector<HANDLE> g_all;
long g_outstanding = 0;

bool IsPooled(HANDLE handle)
{
    for (HANDLE pooled : g_all)
        if (pooled == handle)
            return true;
    return false;
}

HANDLE WINAPI PooledCreateEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                BOOL initialState, LPCWSTR name)
{
    // Only what the KS layer asks for comes from the pool.
    if (security != nullptr || manualReset || initialState || name != nullptr)
        return g_createEvent(security, manualReset, initialState, name);
    HANDLE event;
    if (!g_free.empty()) {
        event = g_free.back();
        g_free.pop_back();
    } else {
        event = g_createEvent(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr)
            return nullptr;
        g_all.push_back(event);
    }
    // No signal is left over: the fuzzing device signals only requests it
    // completes later, and the KS layer waits for each of those.
    ++g_outstanding;
    return event;
}

BOOL WINAPI PooledCloseHandle(HANDLE handle)
{
    if (!IsPooled(handle))
        return g_closeHandle(handle);
    for (HANDLE free : g_free)
        if (free == handle) {
            SetLastError(ERROR_INVALID_HANDLE);  // closed twice
            return FALSE;
        }
    g_free.push_back(handle);
    --g_outstanding;
    return TRUE;
}

// The import address entry of `function` in this program, or null.
void** ImportEntry(const char* function)
{
    BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return nullptr;
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         module->Name != 0; ++module) {
        if (module->OriginalFirstThunk == 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++entries) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&entries->u1.Function);
        }
    }
    return nullptr;
}

bool Patch(void** entry, void* replacement, void** original)
{
    DWORD old = 0;
    if (!VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &old))
        return false;
    *original = *entry;
    *entry = replacement;
    VirtualProtect(entry, sizeof(void*), old, &old);
    return true;
}

template <class Fn>
void* AsData(Fn fn)
{
    void* data;
    static_assert(sizeof(fn) == sizeof(data), "function pointer size");
    memcpy(&data, &fn, sizeof(data));
    return data;
}

template <class Fn>
Fn AsFunction(void* data)
{
    Fn fn;
    memcpy(&fn, &data, sizeof(fn));
    return fn;
}

}  // namespace

bool PoolKernelEvents()
{
    void** create = ImportEntry("CreateEventW");
    void** close = ImportEntry("CloseHandle");
    if (create == nullptr || close == nullptr)
        return false;
    void* original = nullptr;
    if (!Patch(create, AsData(&PooledCreateEvent), &original))
        return false;
    g_createEvent = AsFunction<CreateEventFn>(original);
    if (!Patch(close, AsData(&PooledCloseHandle), &original))
        return false;
    g_closeHandle = AsFunction<CloseHandleFn>(original);
    return true;
}

long OutstandingPooledEvents()
{
    return g_outstanding;
}

}  // namespace ksfuzz
