// Linked only into DLLs (cmake/flat_unload.cmake): what the static posix-model
// run-time keeps for the life of a process, a DLL must give back when it is
// freed, or every load and unload of it leaks. Hosts load and free drivers
// over and over while scanning.
//
// - winpthreads' pthread_once registers the calling thread with winpthreads
//   (a TLS slot, a duplicate of the thread's handle, an event) and nothing
//   frees that at unload; on i686 the frame registration of every load runs
//   one, and a host dies on its TLS slots after about a thousand loads. Our
//   once needs no thread registration.
// - A mutex or condition variable of the run-time's static storage (unwinder,
//   static-local guards, exception pool) gets its winpthreads object on first
//   use and is never destroyed: remember them, destroy them after the last
//   destructor has run.
// - libstdc++'s emergency exception pool (18,944 bytes on i686, 74,752 on
//   x64) is allocated at start-up and never freed.
#include <windows.h>
#include <pthread.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
extern "C" int __real_pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
extern "C" int __real_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                             const struct timespec* until);

// libstdc++ frees its emergency exception pool here (meant for leak checkers).
namespace __gnu_cxx {
void __freeres();
}

namespace {

// The run-time has a handful of static locks; one left over beyond this only leaks.
constexpr int kKeptLocks = 64;
void* volatile g_mutexes[kKeptLocks];
void* volatile g_conds[kKeptLocks];

bool StaticallyInitialised(intptr_t value)
{
    return value == GENERIC_INITIALIZER || value == GENERIC_ERRORCHECK_INITIALIZER ||
           value == GENERIC_RECURSIVE_INITIALIZER;
}

// Only objects inside this image: a heap object may be gone by unload.
bool InThisImage(const void* object)
{
    MEMORY_BASIC_INFORMATION region = {};
    return VirtualQuery(object, &region, sizeof region) == sizeof region &&
           region.AllocationBase == &__ImageBase;
}

void Keep(void* volatile (&slots)[kKeptLocks], intptr_t* object)
{
    if (!StaticallyInitialised(*object) || !InThisImage(object))
        return;
    for (void* volatile& slot : slots) {
        void* const seen = InterlockedCompareExchangePointer(&slot, object, nullptr);
        if (seen == nullptr || seen == object)
            return;
    }
}

void ReleaseRuntime()
{
    for (void* volatile& slot : g_conds) {
        if (slot != nullptr)
            pthread_cond_destroy(static_cast<pthread_cond_t*>(slot));
        slot = nullptr;
    }
    for (void* volatile& slot : g_mutexes) {
        if (slot != nullptr)
            pthread_mutex_destroy(static_cast<pthread_mutex_t*>(slot));
        slot = nullptr;
    }
    __gnu_cxx::__freeres();
}

constexpr LONG kOnceDone = 1;  // winpthreads' own value for a done once
constexpr LONG kOnceRunning = 2;

}  // namespace

extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*init)(void))
{
    volatile LONG* const state = once;
    if (InterlockedCompareExchange(state, kOnceDone, kOnceDone) == kOnceDone)
        return 0;
    if (InterlockedCompareExchange(state, kOnceRunning, 0) == 0) {
        try {
            init();
        } catch (...) {
            InterlockedExchange(state, 0);  // the next caller tries again
            throw;
        }
        InterlockedExchange(state, kOnceDone);
        return 0;
    }
    while (InterlockedCompareExchange(state, kOnceDone, kOnceDone) != kOnceDone)
        Sleep(0);
    return 0;
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
{
    Keep(g_mutexes, mutex);
    return __real_pthread_mutex_lock(mutex);
}

extern "C" int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    Keep(g_mutexes, mutex);
    return __real_pthread_mutex_trylock(mutex);
}

extern "C" int __wrap_pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    Keep(g_conds, cond);
    return __real_pthread_cond_wait(cond, mutex);
}

extern "C" int __wrap_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                             const struct timespec* until)
{
    Keep(g_conds, cond);
    return __real_pthread_cond_timedwait(cond, mutex, until);
}

// The DLL's entry point: the run-time's own, then, once it has run every
// destructor and unregistered the unwind tables, what is left of it. At
// process exit (reserved not null) nothing needs freeing.
extern "C" BOOL WINAPI HolbrixDllEntry(HANDLE instance, DWORD reason, LPVOID reserved)
{
    const BOOL result = DllMainCRTStartup(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        ReleaseRuntime();
    return result;
}
