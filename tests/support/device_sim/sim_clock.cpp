#include "device_sim/sim_clock.h"

#include "device_core/device_core.h"

namespace devsim {

SimClock::SimClock(Clock kind)
    : m_kind(kind),
      m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_quit(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    QueryPerformanceFrequency(&m_frequency);
    QueryPerformanceCounter(&m_origin);
}

SimClock::~SimClock()
{
    Stop();
}

void SimClock::StartThread(Step step, void* face, DWORD firstWaitMs)
{
    m_step = step;
    m_face = face;
    m_firstWaitMs = firstWaitMs;
    m_thread.Reset(CreateThread(nullptr, 0, Run, this, 0, nullptr));
}

void SimClock::Stop()
{
    if (!m_thread)
        return;
    SetEvent(m_quit.Get());
    WaitForSingleObject(m_thread.Get(), INFINITE);
    m_thread.Reset();
}

DWORD WINAPI SimClock::Run(void* self)
{
    SimClock& clock = *static_cast<SimClock*>(self);
    const HANDLE waits[2] = {clock.m_quit.Get(), clock.m_wake.Get()};
    DWORD waitMs = clock.m_firstWaitMs;
    while (WaitForMultipleObjects(2, waits, FALSE, waitMs) != WAIT_OBJECT_0)
        waitMs = clock.m_step(clock.m_face);
    return 0;
}

uint64_t SimClock::RealTimeFrame() const
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return HbxFramesDue(static_cast<uint64_t>(now.QuadPart - m_origin.QuadPart),
                        static_cast<uint64_t>(m_frequency.QuadPart));
}

LONGLONG SimClock::Stamp()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace devsim
