// The Kernel Streaming face's clock: which pins run, how far device time may
// go, and the step its clock thread takes.
#include "device_sim/ks_sim_state.h"

namespace devsim {

using namespace kssim;

std::vector<KsDeviceSim::State::PinInstance*> KsDeviceSim::State::RunningPins()
{
    std::vector<PinInstance*> pins;
    for (auto& entry : handles)
        if (entry.second.kind == Handle::Pin && entry.second.pin->state == KSSTATE_RUN &&
            entry.second.device->present)
            pins.push_back(entry.second.pin.get());
    RenderFirst(pins);
    return pins;
}

// Fast clock: as far as every running pin has requests for, and only once
// each pin's sender has given back every request it had out: a real
// device's time waits for no thread, but neither does it run many packets
// ahead of one that is merely descheduled for a moment (its capture would
// then come later, in device time, than any real device lets it). A sender
// that stays behind longer than kFastWaitMs (it took requests out of
// service) is waited for no more.
bool KsDeviceSim::State::Lagging() const
{
    for (const auto& entry : handles) {
        const Handle& h = entry.second;
        if (h.kind != Handle::Pin || h.pin->state != KSSTATE_RUN || !h.device->present)
            continue;
        // A finished request held back for its successor is still the
        // device's: its sender cannot give it back yet.
        const size_t held = h.pin->queue.size() + (h.pin->heldBack != nullptr ? 1 : 0);
        if (held < h.pin->mostQueued)
            return true;
    }
    return false;
}

uint64_t KsDeviceSim::State::FastTarget()
{
    std::vector<PinInstance*> pins = RunningPins();
    if (pins.empty())
        return frameNow;
    if (Lagging()) {
        const ULONGLONG now = GetTickCount64();
        if (!fastWait.Begun())
            fastWait.Begin(now);
        if (fastWait.Waited(now) < kFastWaitMs)
            return frameNow;
        if (fastWait.GiveUp())
            ++unansweredMoves;
    } else {
        fastWait.End();
    }
    uint64_t step = UINT64_MAX;
    for (PinInstance* pin : pins) {
        if (pin->queue.empty())
            return frameNow;
        step = std::min<uint64_t>(step, pin->queue.front().frames - pin->queue.front().done);
    }
    return frameNow + step;
}

uint64_t KsDeviceSim::State::RealTimeTarget() const
{
    return clock.RealTimeFrame();
}

void KsDeviceSim::State::Tick()
{
    std::lock_guard<SimLock> guard(lock);
    for (const Deferred& d : deferred)
        Complete(d.overlapped, d.status, d.bytes);
    deferred.clear();
    if (holdStreams)
        return;
    if (clock.Kind() == Clock::RealTime) {
        Advance(RealTimeTarget());
    } else {
        for (uint64_t target = FastTarget(); target != frameNow; target = FastTarget())
            Advance(target);
    }
}

// The fast clock looks again now and then while a sender lags.
DWORD KsDeviceSim::State::ClockPeriodMs() const
{
    return clock.Kind() == Clock::RealTime ? 1 : static_cast<DWORD>(kFastWaitMs / 4);
}

DWORD KsDeviceSim::State::ClockStep()
{
    Tick();
    return ClockPeriodMs();
}

}  // namespace devsim
