// A streaming thread's whole life: made suspended by LaunchStreamingThread,
// run by ThreadMain (module reference, priority or scheduler registration,
// apartment, the back end's loop, deletion by the last thread), ended by
// EndStreamingThreads.
#include "base/apartment.h"
#include "base/boundary.h"
#include "core/driver_object.h"
#include "diagnostics/log.h"
#include "platform/device_calls.h"

namespace {

// The thread's registration as a "Pro Audio" task, reverted when it ends.
class CProAudioTask {
public:
    explicit CProAudioTask(bool registerTask)
    {
        DWORD index = 0;
        if (registerTask)
            m_task = Device().avSetMmThreadCharacteristics(L"Pro Audio", &index);
    }
    ~CProAudioTask()
    {
        if (m_task != nullptr)
            Device().avRevertMmThreadCharacteristics(m_task);
    }
    CProAudioTask(const CProAudioTask&) = delete;
    CProAudioTask& operator=(const CProAudioTask&) = delete;

    bool Registered() const { return m_task != nullptr; }

private:
    HANDLE m_task = nullptr;
};

}  // namespace

int CGrenlowDriver::ThreadPriority(ThreadRole role, int streaming)
{
    // The host's thread yields to the ones that feed the device: a host that
    // computes for its whole period must not hold a core they need.
    if (role == ThreadRole::HostCalls && streaming == THREAD_PRIORITY_TIME_CRITICAL)
        return THREAD_PRIORITY_HIGHEST;
    return streaming;
}

HANDLE CGrenlowDriver::CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id)
{
    return CreateThread(nullptr, 0, entry, this, CREATE_SUSPENDED, id);
}

bool CGrenlowDriver::LaunchStreamingThread(StreamSide side)
{
    // The host-callback thread first: the render thread hands it every half.
    if (side == StreamSide::Render) {
        if (!m_run.switches.Ready() || !LaunchThread(ThreadRole::HostCalls))
            return false;
        m_run.hostCallsThreaded = true;
    }
    return LaunchThread(side == StreamSide::Render ? ThreadRole::Render : ThreadRole::Capture);
}

bool CGrenlowDriver::LaunchThread(ThreadRole role)
{
    CHandle& thread = role == ThreadRole::Render    ? m_run.renderThread
                      : role == ThreadRole::Capture ? m_run.captureThread
                                                    : m_run.hostThread;
    std::atomic<DWORD>& threadId = role == ThreadRole::Render    ? m_run.renderThreadId
                                   : role == ThreadRole::Capture ? m_run.captureThreadId
                                                                 : m_run.hostThreadId;
    const LPTHREAD_START_ROUTINE entry = role == ThreadRole::Render    ? RenderThreadEntry
                                         : role == ThreadRole::Capture ? CaptureThreadEntry
                                                                       : HostThreadEntry;
    // Suspended until its handle and id are stored: the thread compares them
    // with its own when the host calls back into the driver.
    DWORD id = 0;
    HANDLE created = CreateStreamingThread(entry, &id);
    if (created == nullptr)
        return false;
    thread.Reset(created);
    threadId = id;
    ++m_liveThreads;
    if (!m_traits.threads.proAudioTask)
        SetThreadPriority(created, ThreadPriority(role, m_traits.threads.priority));
    ResumeThread(created);
    return true;
}

bool CGrenlowDriver::LaunchStreamingThreads(StreamSide first, FailureCause& why)
{
    const StreamSide second = first == StreamSide::Render ? StreamSide::Capture : StreamSide::Render;
    if (LaunchStreamingThread(first) && LaunchStreamingThread(second))
        return true;
    SayWhy(&why, L"the streaming threads could not be started");
    stop();
    return false;
}

DWORD WINAPI CGrenlowDriver::RenderThreadEntry(void* driver)
{
    return ThreadMain(static_cast<CGrenlowDriver*>(driver), ThreadRole::Render);
}

DWORD WINAPI CGrenlowDriver::CaptureThreadEntry(void* driver)
{
    return ThreadMain(static_cast<CGrenlowDriver*>(driver), ThreadRole::Capture);
}

DWORD WINAPI CGrenlowDriver::HostThreadEntry(void* driver)
{
    return ThreadMain(static_cast<CGrenlowDriver*>(driver), ThreadRole::HostCalls);
}

DWORD CGrenlowDriver::ThreadMain(CGrenlowDriver* driver, ThreadRole role)
{
    // A reference on the module of this code, dropped by the thread's very
    // last call: after the object is gone the thread still runs a few
    // instructions of ours, and nothing may unload the DLL under them.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&CGrenlowDriver::ThreadMain), &module);
    if (module == GetModuleHandleW(nullptr)) {
        FreeLibrary(module);  // linked into a program: nothing to hold
        module = nullptr;
    }
    GuardedVoid([&] {
        // A scheduler task joins the multithreaded apartment (its streams
        // are COM objects); both are left before the object may go.
        const bool task = driver->m_traits.threads.proAudioTask;
        const CMtaMember apartment(task);
        const CProAudioTask registration(task);
        if (task && !registration.Registered()) {
            // No scheduler service (or it refused the task): the priority the
            // other back end's threads run at serves instead.
            SetThreadPriority(GetCurrentThread(), ThreadPriority(role, kFallbackPriority));
            if (!driver->m_schedulerFallbackLogged.exchange(true))
                LogLine(L"%s - the \"Pro Audio\" scheduler task was refused: streaming threads at time-critical priority",
                        driver->LogPrefix());
        }
        if (role == ThreadRole::HostCalls)
            driver->HostCallLoop();
        else
            driver->StreamLoop(role == ThreadRole::Render ? StreamSide::Render : StreamSide::Capture);
    });
    // Read before this thread counts itself out: after that another thread
    // may delete the object.
    const bool releasedHere = driver->m_deleteOnThread.load() == GetCurrentThreadId();
    const bool last = --driver->m_liveThreads == 0;
    if (releasedHere) {
        // Released inside bufferSwitch. The other thread uses the object
        // too: it is kept when that one does not end, and that one deletes it.
        if (driver->EndStreamingThreads()) {
            if (driver->ClaimDeletion())
                delete driver;
        } else {
            driver->LogThreadLeft(L"the released object is kept");
            driver->m_abandoned = true;
        }
    } else if (last && driver->m_abandoned.load() && driver->ClaimDeletion()) {
        delete driver;  // released while this thread ran on: nothing uses it now
    }
    if (module != nullptr)
        FreeLibraryAndExitThread(module, 0);
    return 0;
}

bool CGrenlowDriver::EndStreamingThreads()
{
    if (m_run.stopEvent)
        SetEvent(m_run.stopEvent.Get());
    const DWORD self = GetCurrentThreadId();
    struct Slot {
        CHandle& thread;
        std::atomic<DWORD>& id;
    };
    Slot slots[3] = {{m_run.renderThread, m_run.renderThreadId},
                     {m_run.captureThread, m_run.captureThreadId},
                     {m_run.hostThread, m_run.hostThreadId}};
    HANDLE threads[3];
    DWORD count = 0;
    for (const Slot& slot : slots)
        if (slot.thread && slot.id != self)
            threads[count++] = slot.thread.Get();
    if (count > 0 &&
        WaitForMultipleObjects(count, threads, TRUE, kThreadEndWaitMs) == WAIT_TIMEOUT)
        return false;  // still running: its handle stays, and so does what it uses
    for (Slot& slot : slots) {
        if (slot.thread && slot.id == self)
            continue;
        slot.thread.Reset();
        slot.id = 0;
    }
    return true;
}

bool CGrenlowDriver::StreamingThreadLeft() const
{
    const DWORD self = GetCurrentThreadId();
    return (m_run.renderThread && m_run.renderThreadId != self) ||
           (m_run.captureThread && m_run.captureThreadId != self) ||
           (m_run.hostThread && m_run.hostThreadId != self);
}

void CGrenlowDriver::LogThreadLeft(const wchar_t* kept)
{
    LogLine(L"%s - a streaming thread did not end within %d ms: %s", LogPrefix(),
            static_cast<int>(kThreadEndWaitMs), kept);
}
