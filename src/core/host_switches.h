#pragma once
// The host's side of the double buffer while a run streams. The render
// thread hands each completed half over here, and the host-callback thread
// calls bufferSwitch with it, so the device goes on being serviced from the
// other half while the host computes: the host gets its whole period, and a
// host that takes most of it starves no device.
//
// A half the host holds is the host's alone until its call returns: the
// frame exchange neither reads its outputs nor writes its inputs meanwhile.
// One writer (the render thread) and one reader (the host-callback thread);
// at most one call per half is owed at a time, so two slots suffice. No
// lock, no allocation once made.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "base/handle.h"

// What the render side's device still has to play, asked while the frame
// exchange waits for a host that is late with a half: it waits only while
// the device can go on without new frames. Render thread only.
class IDeviceBacklog {
public:
    // A wait begins: what the device does from here on is its progress.
    virtual void BeginWait() {}
    // True while waiting longer cannot run the device dry (it has enough
    // queued, or it is not playing at all while it waits for us).
    virtual bool CanWaitForHost() = 0;

protected:
    ~IDeviceBacklog() = default;
};

class CHostSwitches {
public:
    // A completed half, with the place and time it was completed at.
    struct Switch {
        long half = 0;
        uint64_t samplePosition = 0;
        uint64_t systemTimeNs = 0;
    };

    CHostSwitches();
    CHostSwitches(const CHostSwitches&) = delete;
    CHostSwitches& operator=(const CHostSwitches&) = delete;

    // The events could be made.
    bool Ready() const { return m_work && m_done; }

    // Before a run, no thread running: nothing held, nothing owed.
    void BeginRun();

    // Render thread.
    bool HostHolds(long half) const { return m_held[half & 1].load(std::memory_order_acquire); }
    // Hands a half the host does not hold to the host-callback thread.
    void Post(const Switch& completed);
    // Set each time the host gives a half back (auto-reset).
    HANDLE DoneEvent() const { return m_done.Get(); }

    // Host-callback thread.
    HANDLE WorkEvent() const { return m_work.Get(); }
    bool Take(Switch& next);
    // The host's call with `half` returned: the half is the exchange's again.
    void GiveBack(long half);

private:
    static constexpr uint32_t kSlots = 2;
    std::atomic<bool> m_held[2];
    Switch m_slots[kSlots];
    std::atomic<uint32_t> m_posted{0};  // written by the render thread
    std::atomic<uint32_t> m_taken{0};   // written by the host-callback thread
    CHandle m_work;                     // auto-reset: a half was posted
    CHandle m_done;                     // auto-reset: a half was given back
};
