// The frame exchange and the host calls it drives: device frames to and from
// the host's double buffers, each completed half handed to the host (from
// the host-callback thread while a run streams), and that thread's loop.
#include <cstring>

#include "core/driver_object.h"
#include "diagnostics/log.h"

namespace {

// How often a render thread that waits for a late host looks at the device again.
constexpr DWORD kHostWaitStepMs = 1;

}  // namespace

void CGrenlowDriver::MoveOutputs(int16_t* frames, long position, long run) const
{
    const SampleBlocks& outputs = m_prepared.outputs;
    if (outputs.Count() == kFrameChannels && m_prepared.outputsCoverFrame) {
        // A buffer for every device channel: one pass writes whole frames.
        const int16_t* b0 = outputs.Block(0) + position;
        const int16_t* b1 = outputs.Block(1) + position;
        const int16_t* b2 = outputs.Block(2) + position;
        const int16_t* b3 = outputs.Block(3) + position;
        const long c0 = outputs.Channel(0), c1 = outputs.Channel(1);
        const long c2 = outputs.Channel(2), c3 = outputs.Channel(3);
        for (long k = 0; k < run; ++k) {
            int16_t* frame = frames + kFrameChannels * k;
            frame[c0] = b0[k];
            frame[c1] = b1[k];
            frame[c2] = b2[k];
            frame[c3] = b3[k];
        }
        return;
    }
    // Channel by channel; the later of two buffers on one channel wins, as
    // frame by frame.
    for (long j = 0; j < outputs.Count(); ++j) {
        const int16_t* block = outputs.Block(j);
        if (block == nullptr)
            continue;
        const int16_t* from = block + position;
        int16_t* to = frames + outputs.Channel(j);
        for (long k = 0; k < run; ++k)
            to[kFrameChannels * k] = from[k];
    }
}

void CGrenlowDriver::MoveInputs(const int16_t* frames, long position, long run)
{
    const SampleBlocks& inputs = m_prepared.inputs;
    if (inputs.Count() == kFrameChannels && m_prepared.inputsCoverFrame) {
        int16_t* b0 = inputs.Block(0) + position;
        int16_t* b1 = inputs.Block(1) + position;
        int16_t* b2 = inputs.Block(2) + position;
        int16_t* b3 = inputs.Block(3) + position;
        const long c0 = inputs.Channel(0), c1 = inputs.Channel(1);
        const long c2 = inputs.Channel(2), c3 = inputs.Channel(3);
        for (long k = 0; k < run; ++k) {
            const int16_t* frame = frames + kFrameChannels * k;
            b0[k] = frame[c0];
            b1[k] = frame[c1];
            b2[k] = frame[c2];
            b3[k] = frame[c3];
        }
        return;
    }
    for (long j = 0; j < inputs.Count(); ++j) {
        int16_t* block = inputs.Block(j);
        if (block == nullptr)
            continue;
        int16_t* to = block + position;
        const int16_t* from = frames + inputs.Channel(j);
        for (long k = 0; k < run; ++k)
            to[k] = from[kFrameChannels * k];
    }
}

void CGrenlowDriver::SilenceInputs(long position, long run)
{
    // A frame that was not captured is silence: samples kept from the cycle
    // before would be recorded twice.
    const SampleBlocks& inputs = m_prepared.inputs;
    for (long j = 0; j < inputs.Count(); ++j)
        if (inputs.Block(j) != nullptr)
            std::memset(inputs.Block(j) + position, 0, static_cast<size_t>(run) * sizeof(int16_t));
}

long CGrenlowDriver::ExchangeFrames(int16_t* frames, long count, const int16_t* captured,
                                    long capturedCount, IDeviceBacklog* device)
{
    long done = 0;
    while (done < count) {
        // Read afresh after every host call: the host may have disposed or
        // recreated the buffers from inside bufferSwitch.
        const long size = m_prepared.bufferSize;
        if (size <= 0)
            return done;
        long position = m_run.bufferPosition;
        if (position < 0 || position >= 2 * size)
            position = 0;
        const long half = position < size ? 0 : 1;
        const long boundary = half == 0 ? size : 2 * size;
        if (!m_run.periodOpen && !OpenPeriod(half, device))
            return done;
        const long run = count - done < boundary - position ? count - done : boundary - position;

        // The run up to the next half boundary moves in one go.
        int16_t* out = frames + kFrameChannels * done;
        if (m_run.periodOutputs) {
            MoveOutputs(out, position, run);
        } else {
            // The host had not written this half for this period: silence in
            // its place, so that what it writes next still plays on time.
            std::memset(out, 0, static_cast<size_t>(run) * kFrameBytes);
            m_run.silencedFrames.fetch_add(static_cast<uint64_t>(run), std::memory_order_relaxed);
        }
        if (m_run.periodLive) {
            long withCapture = capturedCount - done;
            withCapture = withCapture < 0 ? 0 : (withCapture > run ? run : withCapture);
            if (withCapture > 0)
                MoveInputs(captured + kFrameChannels * done, position, withCapture);
            if (withCapture < run)
                SilenceInputs(position + withCapture, run - withCapture);
        }

        done += run;
        position += run;
        if (position < boundary) {
            m_run.bufferPosition = position;
            continue;
        }
        m_run.bufferPosition = half == 0 ? position : 0;
        m_run.periodOpen = false;
        if (!CompleteHalf(half))
            return done;
    }
    return done;
}

bool CGrenlowDriver::OpenPeriod(long half, IDeviceBacklog* device)
{
    if (!m_run.hostCallsThreaded) {
        // The host is called in the fill: its halves are always ours here.
        m_run.periodLive = m_run.periodOutputs = true;
        m_run.periodOpen = true;
        return true;
    }
    // Once the device ran low for a late host (the last period was not
    // live), the host is not waited for again until it has caught up: the
    // device's queue fills back up with silence at once, instead of running
    // near dry at every period.
    if (m_run.switches.HostHolds(half) && m_run.periodLive) {
        const HANDLE waits[2] = {m_run.stopEvent.Get(), m_run.switches.DoneEvent()};
        if (device != nullptr)
            device->BeginWait();
        while (m_run.switches.HostHolds(half)) {
            if (RunEnded())
                return false;
            if (device != nullptr && !device->CanWaitForHost())
                break;
            const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kHostWaitStepMs);
            if (woken == WAIT_OBJECT_0)
                return false;
            if (woken == WAIT_FAILED)
                break;  // nothing to wait on: the period goes on without the host
        }
    }
    // Decided once for the whole period: a half the host held at its start
    // stays the host's until it is posted again.
    m_run.periodLive = !m_run.switches.HostHolds(half);
    m_run.periodOutputs = m_run.periodLive && m_run.outputsFor[half] == m_run.period;
    m_run.periodOpen = true;
    return !RunEnded();
}

bool CGrenlowDriver::RunEnded() const
{
    return m_callsToHostEnded.load(std::memory_order_acquire) || !IsRunning();
}

bool CGrenlowDriver::CompleteHalf(long half)
{
    const uint64_t period = m_run.period++;
    if (m_prepared.callbacks == nullptr)
        return true;
    if (!m_run.hostCallsThreaded) {
        const bool wasRunning = m_run.running.load(std::memory_order_relaxed);
        SwitchToHost(half);
        // Stopped inside bufferSwitch, or by another thread meanwhile.
        return !((wasRunning && !IsRunning()) || m_callsToHostEnded.load(std::memory_order_acquire));
    }
    if (RunEnded())
        return false;
    if (!m_run.periodLive) {
        // The host still held it: its inputs were not written, and the host
        // gets the next half it can have.
        m_run.missedSwitches.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Start's two calls took positions 0 and one buffer.
    const uint64_t size = static_cast<uint64_t>(m_prepared.bufferSize);
    m_run.outputsFor[half] = period + 2;
    CHostSwitches::Switch completed;
    completed.half = half;
    completed.samplePosition = (period + 2) * size;
    completed.systemTimeNs = m_hostClock.NowNs();
    m_run.switches.Post(completed);
    return true;
}

bool CGrenlowDriver::BeginStreaming(const KeepAlive* hold)
{
    m_run.bufferPosition = 0;
    m_run.period = 0;
    m_run.periodOpen = false;
    m_run.periodLive = true;  // no period before the first was late
    m_run.outputsFor[0] = 0;
    m_run.outputsFor[1] = 1;
    m_run.silencedFrames = 0;
    m_run.missedSwitches = 0;
    m_run.hostCallsThreaded = false;  // until the host-callback thread runs
    m_run.switches.BeginRun();
    m_latenciesChanged = false;
    m_hostClock.Reset();
    m_resetRequested = false;
    m_callsToHostEnded.store(false, std::memory_order_release);
    const unsigned run = ++m_runs;
    // The second call only when the first did not end streaming (a stop,
    // disposeBuffers, createBuffers or Release made inside it).
    for (long half = 0; half < 2; ++half) {
        if (m_prepared.callbacks == nullptr || m_callsToHostEnded.load(std::memory_order_acquire) ||
            m_runs != run)
            break;
        SwitchToHost(half);
        if (hold != nullptr && hold->OnlyOneLeft()) {
            // Released inside: the object goes once start returns.
            EndCallsToHost();
            StopRunning();
        }
    }
    return m_runs == run && !m_callsToHostEnded.load(std::memory_order_acquire);
}

void CGrenlowDriver::SwitchToHost(long half)
{
    SwitchToHost(half, m_hostClock.Advance(m_prepared.bufferSize));
}

void CGrenlowDriver::SwitchToHost(long half, const CHostClock::Reading& now)
{
    ASIOCallbacks* host = m_prepared.callbacks;
    // Once a stop has begun the host may be freeing what it handed over.
    if (host == nullptr || m_callsToHostEnded.load(std::memory_order_acquire))
        return;
    if (host->bufferSwitchTimeInfo == nullptr ||
        !m_hostTakesTimeInfo.load(std::memory_order_relaxed)) {
        host->bufferSwitch(half, ASIOTrue);
        return;
    }
    m_time = ASIOTime{};
    AsioTimeInfo& info = m_time.timeInfo;
    info.speed = 1.0;
    info.systemTime = CHostClock::Split<ASIOTimeStamp>(now.systemTimeNs);
    info.samplePosition = CHostClock::Split<ASIOSamples>(now.samplePosition);
    info.sampleRate = kSampleRate;
    info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    host->bufferSwitchTimeInfo(&m_time, half, ASIOTrue);
}

void CGrenlowDriver::HostCallLoop()
{
    const HANDLE waits[2] = {m_run.stopEvent.Get(), m_run.switches.WorkEvent()};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        CHostSwitches::Switch next;
        while (m_run.switches.Take(next)) {
            // A run ended inside the call before (its stop, disposeBuffers,
            // createBuffers) leaves what it had posted uncalled.
            if (IsRunning()) {
                if (m_latenciesChanged.exchange(false, std::memory_order_acq_rel))
                    TellHostLatenciesChanged();
                SwitchToHost(next.half, m_hostClock.PublishAt(next.samplePosition, next.systemTimeNs));
            }
            m_run.switches.GiveBack(next.half);
        }
    }
    const HostLateness late = HostLate();
    if (late.silencedFrames != 0 || late.missedSwitches != 0)
        LogLine(L"%s - the host was late: frames played as silence = %d, buffer switches missed = %d",
                LogPrefix(), static_cast<int>(late.silencedFrames), static_cast<int>(late.missedSwitches));
    // How close the capture side came to missing the exchange: what sizes the
    // cushion (see stream_latency.h).
    const int32_t spare = CaptureQueue().Stats().lowestSpare;
    if (spare != INT32_MAX)
        LogLine(L"%s - captured frames to spare at the fewest = %d", LogPrefix(), static_cast<int>(spare));
}
