#include "core/host_clock.h"

// Both architectures must read and write the 64-bit fields without a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "64-bit atomics without a lock");

namespace {

uint64_t CounterNow()
{
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

// Null: the system's.
std::atomic<CHostClock::MultimediaTimer> g_timer{nullptr};

constexpr uint64_t kNsPerMs = 1000000u;
// The longest tick of timeGetTime a system has (the default timer period is
// 15.6 ms): the wait for an edge gives up after it.
constexpr uint64_t kLongestTickMs = 20;

}  // namespace

void CHostClock::UseTimer(MultimediaTimer timer) { g_timer = timer; }

CHostClock::CHostClock()
{
    // Fixed at boot: asked once per object.
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    m_ticksPerSecond = frequency.QuadPart > 0 ? static_cast<uint64_t>(frequency.QuadPart) : 1;
    // Hosts make drivers by the dozen while they scan: no wait for an edge
    // here; every start sets the base exactly.
    SetTimeBase(false);
}

uint64_t CHostClock::TicksToNs(uint64_t ticks) const
{
    // Whole seconds and the rest apart: ticks * 10^9 would overflow after
    // about half an hour at a 10 MHz counter.
    constexpr uint64_t kNsPerSecond = 1000000000u;
    return ticks / m_ticksPerSecond * kNsPerSecond +
           ticks % m_ticksPerSecond * kNsPerSecond / m_ticksPerSecond;
}

void CHostClock::SetTimeBase(bool atEdge)
{
    // timeGetTime moves in whole ticks: the moment it moves is the one moment
    // its value is exact, so the counter is read there.
    MultimediaTimer timer = g_timer.load();
    // The host's own timeGetTime, from the winmm.dll it has loaded (a host
    // that reads the timer has). The driver does not load winmm itself: under
    // Wine every load of it leaves twelve handles behind, and hosts load and
    // free drivers by the thousand. Without it, GetTickCount counts the same
    // milliseconds since boot, in coarser ticks.
    HMODULE winmm = nullptr;
    if (timer == nullptr && GetModuleHandleExW(0, L"winmm.dll", &winmm))
        timer = reinterpret_cast<MultimediaTimer>(
            reinterpret_cast<void (*)()>(GetProcAddress(winmm, "timeGetTime")));
    if (timer == nullptr)
        timer = GetTickCount;
    DWORD value = timer();
    const uint64_t start = CounterNow();
    // The edge lies between the last reading of the old value and the first
    // of the new one: taken only when the two are close, so that a thread
    // held up between them does not set the base late. Two of the longest
    // ticks leave room for an edge that came while the thread was held up.
    const uint64_t giveUp = atEdge ? start + m_ticksPerSecond * 2 * kLongestTickMs / 1000u : start;
    const uint64_t closeEnough = m_ticksPerSecond / 20000u + 1;  // 50 us
    uint64_t baseTicks = start;
    DWORD baseValue = value;
    for (uint64_t lastOld = start; lastOld < giveUp;) {
        const DWORD now = timer();
        const uint64_t at = CounterNow();
        if (now != value) {
            if (at - lastOld <= closeEnough) {
                baseTicks = lastOld + (at - lastOld) / 2;
                baseValue = now;
                break;
            }
            value = now;  // seen too late: the next edge
        }
        lastOld = at;
    }
    // No edge in time: the first reading, off by less than a tick.
    m_baseTicks = baseTicks;
    m_baseNs = static_cast<uint64_t>(baseValue) * kNsPerMs;
    if (winmm != nullptr)
        FreeLibrary(winmm);
}

uint64_t CHostClock::NowNs() const
{
    const uint64_t ticks = CounterNow();
    return m_baseNs + (ticks > m_baseTicks ? TicksToNs(ticks - m_baseTicks) : 0);
}

void CHostClock::Reset()
{
    m_nextPosition = 0;
    Publish(false, 0, 0);
    SetTimeBase(true);
}

CHostClock::Reading CHostClock::Advance(long bufferSize)
{
    const Reading now = {m_nextPosition, NowNs()};
    m_nextPosition += static_cast<uint64_t>(bufferSize);
    Publish(true, now.samplePosition, now.systemTimeNs);
    return now;
}

CHostClock::Reading CHostClock::PublishAt(uint64_t samplePosition, uint64_t systemTimeNs)
{
    Publish(true, samplePosition, systemTimeNs);
    return {samplePosition, systemTimeNs};
}

void CHostClock::Publish(bool valid, uint64_t samplePosition, uint64_t systemTimeNs)
{
    const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // The odd count is seen before any of the new fields.
    std::atomic_thread_fence(std::memory_order_release);
    m_valid.store(valid, std::memory_order_relaxed);
    m_samplePosition.store(samplePosition, std::memory_order_relaxed);
    m_systemTimeNs.store(systemTimeNs, std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
}

bool CHostClock::Read(Reading& reading) const
{
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const uint32_t before = m_sequence.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            const bool valid = m_valid.load(std::memory_order_relaxed);
            const Reading read = {m_samplePosition.load(std::memory_order_relaxed),
                                  m_systemTimeNs.load(std::memory_order_relaxed)};
            // The fields are read before the count is checked again.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_sequence.load(std::memory_order_relaxed) == before) {
                if (!valid)
                    return false;
                reading = read;
                return true;
            }
        }
        // The writer may be waiting for this very processor: let it finish.
        SwitchToThread();
    }
    return false;
}
