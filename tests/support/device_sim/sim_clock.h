#pragma once
// The clock both faces of the simulated interface run on: the clock thread
// with its events, start and stop, the device's time base, the order of the
// streams within one device frame, and the fast clock's wait for a stream
// that has not answered. What one step of the clock does, how soon the next
// one comes and what counts as a stream answering stay with each face.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/handle.h"
#include "device_sim/ks_device_sim.h"

namespace devsim {

// How long a fast clock waits for a stream that has not answered before it
// moves on without it. A thread the machine merely left unscheduled for a
// while (two busy cores) must lose nothing, since no device's time runs on
// while the clock of a simulation stands; one that is stuck (it took its
// requests out of service) must not stop the device's time for good.
constexpr ULONGLONG kFastWaitMs = 1000;

// Since when a fast clock has waited for a stream (GetTickCount64 time).
// Each face decides when a wait begins and when it is over.
class FastWait {
public:
    void Begin(ULONGLONG now)
    {
        m_since = now;
        m_gaveUp = false;
    }
    void End() { m_since = 0; }
    bool Begun() const { return m_since != 0; }
    ULONGLONG Waited(ULONGLONG now) const { return now - m_since; }
    // True the first time a face moves on without the stream this wait is for.
    bool GiveUp()
    {
        const bool first = !m_gaveUp;
        m_gaveUp = true;
        return first;
    }

private:
    ULONGLONG m_since = 0;
    bool m_gaveUp = false;
};

// Render before capture within one device frame: a loopback hears what was
// played at the same frame.
template <class Stream>
void RenderFirst(std::vector<Stream*>& streams)
{
    std::stable_sort(streams.begin(), streams.end(),
                     [](const Stream* a, const Stream* b) { return a->IsRender() && !b->IsRender(); });
}

class SimClock {
public:
    explicit SimClock(Clock kind);
    ~SimClock();  // stops the thread
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    Clock Kind() const { return m_kind; }

    // Starts the clock thread: it sleeps `firstWaitMs`, then calls
    // face.ClockStep() after every sleep or wake until Stop. ClockStep
    // answers how long the thread may sleep before the next step unless it
    // is woken (INFINITE: until woken).
    template <class Face>
    void Start(Face& face, DWORD firstWaitMs)
    {
        StartThread([](void* f) { return static_cast<Face*>(f)->ClockStep(); }, &face, firstWaitMs);
    }
    // Ends the thread once its step under way is done, and waits for it.
    void Stop();
    // The next step comes at once.
    void Wake() const { SetEvent(m_wake.Get()); }

    // Frames of real time since the simulator began.
    uint64_t RealTimeFrame() const;
    // The performance counter now: the time stamps of completions and events.
    static LONGLONG Stamp();

private:
    using Step = DWORD (*)(void* face);
    void StartThread(Step step, void* face, DWORD firstWaitMs);
    static DWORD WINAPI Run(void* self);

    const Clock m_kind;
    LARGE_INTEGER m_origin = {};
    LARGE_INTEGER m_frequency = {};
    CHandle m_wake;  // auto-reset
    CHandle m_quit;  // manual reset
    CHandle m_thread;
    Step m_step = nullptr;
    void* m_face = nullptr;
    DWORD m_firstWaitMs = 0;
};

}  // namespace devsim
