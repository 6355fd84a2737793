#pragma once
// Host calls made the way hosts make them from threads of their own: on a
// thread that joined the multithreaded apartment, on a thread that never
// joined COM, or the same call from two threads at once. Each helper returns
// once the calls have returned (their threads have ended).
#include <windows.h>
#include <objbase.h>

#include <functional>

namespace hostcall {

enum class Apartment { None, Multithreaded };

namespace detail {

struct Job {
    std::function<void()> call;
    Apartment apartment;
    HANDLE go;  // both threads of a pair leave together; null: at once
};

inline DWORD WINAPI RunJob(void* context)
{
    Job& job = *static_cast<Job*>(context);
    const bool joined = job.apartment == Apartment::Multithreaded &&
                        SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (job.go != nullptr)
        WaitForSingleObject(job.go, INFINITE);
    job.call();
    if (joined)
        CoUninitialize();
    return 0;
}

}  // namespace detail

// The call on a new thread; false when no thread could be made (then the call
// was not made).
inline bool OnThread(Apartment apartment, const std::function<void()>& call)
{
    detail::Job job{call, apartment, nullptr};
    HANDLE thread = CreateThread(nullptr, 0, detail::RunJob, &job, 0, nullptr);
    if (thread == nullptr)
        return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

// first and second on two threads of the multithreaded apartment, released
// at the same moment.
inline bool AtOnce(const std::function<void()>& first, const std::function<void()>& second)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (go == nullptr)
        return false;
    detail::Job jobs[2] = {{first, Apartment::Multithreaded, go},
                           {second, Apartment::Multithreaded, go}};
    HANDLE threads[2] = {};
    int made = 0;
    for (detail::Job& job : jobs) {
        threads[made] = CreateThread(nullptr, 0, detail::RunJob, &job, 0, nullptr);
        if (threads[made] != nullptr)
            ++made;
    }
    SetEvent(go);
    if (made > 0)
        WaitForMultipleObjects(made, threads, TRUE, INFINITE);
    for (int i = 0; i < made; ++i)
        CloseHandle(threads[i]);
    CloseHandle(go);
    return made == 2;
}

}  // namespace hostcall
