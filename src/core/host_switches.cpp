#include "core/host_switches.h"

CHostSwitches::CHostSwitches()
    : m_work(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_done(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    m_held[0] = false;
    m_held[1] = false;
}

void CHostSwitches::BeginRun()
{
    m_held[0] = false;
    m_held[1] = false;
    m_posted = 0;
    m_taken = 0;
    if (m_work)
        ResetEvent(m_work.Get());
    if (m_done)
        ResetEvent(m_done.Get());
}

void CHostSwitches::Post(const Switch& completed)
{
    // Only a half the host does not hold is posted, so no slot is still owed
    // when it is written: at most one per half.
    const uint32_t posted = m_posted.load(std::memory_order_relaxed);
    m_held[completed.half & 1].store(true, std::memory_order_release);
    m_slots[posted % kSlots] = completed;
    m_posted.store(posted + 1, std::memory_order_release);
    SetEvent(m_work.Get());
}

bool CHostSwitches::Take(Switch& next)
{
    const uint32_t taken = m_taken.load(std::memory_order_relaxed);
    if (taken == m_posted.load(std::memory_order_acquire))
        return false;
    next = m_slots[taken % kSlots];
    m_taken.store(taken + 1, std::memory_order_release);
    return true;
}

void CHostSwitches::GiveBack(long half)
{
    m_held[half & 1].store(false, std::memory_order_release);
    SetEvent(m_done.Get());
}
