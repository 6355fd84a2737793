#pragma once
// The simulators' lock: recursive, and it owns no handle. A winpthreads mutex
// (std::mutex, std::recursive_mutex) makes an event the first time two
// threads meet on it and keeps it until the mutex is destroyed; a simulator
// lives across many driver objects while host tests count the process's
// handles around each one, and that event would be counted as the driver's.
// A slim reader/writer lock waits without a handle of its own.
#include <windows.h>

#include <atomic>

namespace devsim {

class SimLock {
public:
    SimLock() = default;
    SimLock(const SimLock&) = delete;
    SimLock& operator=(const SimLock&) = delete;

    void lock()
    {
        const DWORD self = GetCurrentThreadId();
        // Only this thread ever stores its own id here.
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        AcquireSRWLockExclusive(&m_lock);
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    void unlock()
    {
        if (--m_depth != 0)
            return;
        m_owner.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m_lock);
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
    std::atomic<DWORD> m_owner{0};
    unsigned m_depth = 0;
};

}  // namespace devsim
