#include "ks_backend/ks_streaming.h"

#include <ks.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/driver_object.h"
#include "diagnostics/log.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks/position.h"
#include "ks_backend/render_watch.h"

long FillRenderPacket(DWORD byteCount, CGrenlowDriver* driver, int16_t* slice, IDeviceBacklog* device)
{
    if (byteCount > kKsSliceBytes)
        byteCount = kKsSliceBytes;
    const long frames = static_cast<long>(byteCount / kFrameBytes);
    // One captured frame (or silence) per rendered frame, whatever the host does.
    int16_t captured[kKsSliceBytes / sizeof(int16_t)];
    driver->CaptureQueue().Pop(captured, static_cast<uint32_t>(frames));
    return driver->ExchangeFrames(slice, frames, captured, frames, device);
}

void AppendCapturePacket(CGrenlowDriver* driver, DWORD byteCount, const int16_t* slice)
{
    // What the device reports is bounded by the slice, and only whole frames
    // go in: a part frame would shift every channel after it.
    if (byteCount > kKsSliceBytes)
        byteCount = kKsSliceBytes;
    driver->CaptureQueue().Push(slice, byteCount / kFrameBytes);
}

namespace {

// One in-flight request: its header and overlapped record lie together and
// stay put while the device holds them.
struct Packet {
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
};

// Everything a thread's requests point into. It lives on the heap, not on the
// thread's stack: a request the device never gives back must not point into a
// stack that is gone.
struct PacketSet {
    Packet packets[kKsPacketCount];
    BYTE data[kKsPacketCount * kKsSliceBytes];
    bool inFlight[kKsPacketCount];
};

// The sixteen auto-reset packet events, closed with the thread.
class PacketEvents {
public:
    PacketEvents()
    {
        for (HANDLE& event : m_events)
            event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~PacketEvents()
    {
        for (HANDLE event : m_events)
            if (event != nullptr)
                CloseHandle(event);
    }
    PacketEvents(const PacketEvents&) = delete;
    PacketEvents& operator=(const PacketEvents&) = delete;

    bool Created() const
    {
        for (HANDLE event : m_events)
            if (event == nullptr)
                return false;
        return true;
    }
    HANDLE operator[](int k) const { return m_events[k]; }

private:
    HANDLE m_events[kKsPacketCount];
};

constexpr DWORD kWaitCount = 2 + kKsPacketCount;
// A device that gives no request back for this long, while it holds some,
// has stopped streaming (a stuck or vanished device signals nothing): the
// host is told instead of waiting for callbacks that never come. Packets
// come back every millisecond.
constexpr DWORD kKsQuietMs = 500;

bool AnyInFlight(const bool (&inFlight)[kKsPacketCount])
{
    for (bool held : inFlight)
        if (held)
            return true;
    return false;
}
// How often a failed packet goes again before it leaves service.
constexpr int kKsRetries = 3;
constexpr DWORD kDrainMs = 2000;

// The thread is ending with requests still in flight (the host released the
// object without stop, or the pin did not give them back on its stop): they
// are cancelled and awaited, so that nothing writes into the packets once they
// are freed. Answers false when the device kept some: their packets must then
// stay allocated for good.
bool DrainRequests(CKsPin* pin, PacketSet& set, const PacketEvents& events)
{
    bool pending = false;
    for (bool inFlight : set.inFlight)
        pending = pending || inFlight;
    if (!pending || pin == nullptr)
        return !pending;
    pin->CancelRequests();
    const ULONGLONG end = GetTickCount64() + kDrainMs;
    for (int k = 0; k < kKsPacketCount; ++k) {
        if (!set.inFlight[k])
            continue;
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < end ? static_cast<DWORD>(end - now) : 0;
        if (WaitForSingleObject(events[k], left) == WAIT_OBJECT_0)
            set.inFlight[k] = false;
    }
    for (bool inFlight : set.inFlight)
        if (inFlight)
            return false;
    return true;
}

// A completion that carries a failure: the packet goes out of service instead
// of being sent again at once, which for a device that fails every request
// would spin a time-critical thread.
bool CompletedWithError(const Packet& packet)
{
    return static_cast<LONG>(packet.overlapped.Internal) < 0;  // an NTSTATUS error or warning
}

// The stop's own cancel, or the pin leaving the run state, ends the requests
// still queued this way: that is no failure of the device.
bool CancelledAtStop(const Packet& packet)
{
    constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
    return packet.overlapped.Internal == kStatusCancelled;
}

// A thread's sixteen packets, each with its slice and event; null when the
// memory cannot be had. Render packets go out full, capture packets empty.
std::unique_ptr<PacketSet> NewPacketSet(const PacketEvents& events, bool render)
{
    std::unique_ptr<PacketSet> set(new (std::nothrow) PacketSet);
    if (!set)
        return nullptr;
    std::memset(set.get(), 0, sizeof *set);
    for (int k = 0; k < kKsPacketCount; ++k) {
        KSSTREAM_HEADER& header = set->packets[k].header;
        header.Size = sizeof(KSSTREAM_HEADER);
        header.PresentationTime.Numerator = render ? 1 : 0;
        header.PresentationTime.Denominator = render ? 1 : 0;
        header.FrameExtent = kKsSliceBytes;
        header.DataUsed = render ? kKsSliceBytes : 0;
        header.Data = set->data + kKsSliceBytes * k;
        set->packets[k].overlapped.hEvent = events[k];
    }
    return set;
}

// stopEvent first (it wins when several are signalled), the start trigger,
// then the packets' events.
void BuildWaitList(HANDLE (&waits)[kWaitCount], HANDLE stop, HANDLE start,
                   const PacketEvents& events)
{
    waits[0] = stop;
    waits[1] = start;
    for (int k = 0; k < kKsPacketCount; ++k)
        waits[2 + k] = events[k];
}

// The run's packet count, bounded by the tables.
int RunPackets(int packets)
{
    return packets < 1 ? 1 : packets > kKsPacketCount ? kKsPacketCount : packets;
}

// The render requests the device still plays from while the frame exchange
// waits for a late host: one a millisecond. The device's own progress, not
// the time waited, says when to give up, so a device that waits for us
// (it plays nothing while a request is due back) is waited with.
class CRenderBacklog final : public IDeviceBacklog {
public:
    // primed: the run's first queue has gone out. Until then it is being
    // filled at start, as fast as the host computes: the device has yet to
    // be given its first frames, and nothing it plays is lost.
    CRenderBacklog(const PacketSet& set, int count, const bool& primed)
        : m_set(set), m_count(count), m_primed(primed)
    {
    }

    bool CanWaitForHost() override
    {
        if (!m_primed)
            return true;
        // The last few requests are the margin: below that the device runs
        // dry before the refilled packets reach it (a wait's step may
        // oversleep by a millisecond or two).
        const int half = m_count / 2;
        const int margin = half > kMarginMost ? kMarginMost : half < 1 ? 1 : half;
        int pending = 0;
        for (int k = 0; k < m_count; ++k) {
            const volatile ULONG_PTR& status = m_set.packets[k].overlapped.Internal;
            if (m_set.inFlight[k] && status == STATUS_PENDING)
                ++pending;
        }
        return pending >= margin;
    }

private:
    static constexpr int kMarginMost = 4;
    const PacketSet& m_set;
    int m_count;
    const bool& m_primed;
};

// Lines the inputs up with the outputs by where the device's two streams
// stand, read from the pins themselves: the moment each side's first request
// went out (the time stamps the capture queue falls back on) is only as good
// as the thread that took it, and one held up right after its request moves
// every input of the run. The render position is read before and after the
// capture one, and only a pair that brackets it closely is taken.
//
// Then the render stream is watched (CKsRenderWatch): when it ran dry, the
// device played silence and its render position stood, so every later
// output plays that much later: as many captured frames are passed over,
// where it stood, and the round trip stays. The frames between a dry spell
// and the watch's next reading come back that much late.
class CStreamLineUp {
public:
    CStreamLineUp(CCaptureQueue& queue, CKsPin* render, CKsPin* capture)
        : m_queue(queue),
          m_render(render != nullptr ? render->m_handle.Get() : nullptr),
          m_capture(capture != nullptr ? capture->m_handle.Get() : nullptr)
    {
        // Asked once before the streams carry anything: a device that does
        // not answer leaves the run to the time stamps.
        uint64_t bytes = 0;
        m_active = m_query.Usable() && m_render != nullptr && m_capture != nullptr &&
                   m_query.Read(m_render, &bytes) && m_query.Read(m_capture, &bytes);
        m_queue.AwaitPositions(m_active);
        if (m_active)
            m_watch.Prepare(m_render, m_capture);
    }

    // Render thread, on a wake once the run's first queue has gone out and
    // before the packet is filled (the lead-in is still being handed out).
    void Try()
    {
        if (m_watching)
            Watch();
        else
            LineUp();
    }

    // Render thread, before its requests are drained.
    void StopWatching()
    {
        m_watch.Stop();
        m_watching = false;
    }

    bool LinedUp() const { return m_linedUp; }
    int32_t CaptureLater() const { return m_captureLater; }
    // Render frames the device played as silence for want of a request, up
    // to the watch's last reading.
    uint64_t RanDry() const { return m_ranDry; }

private:
    void LineUp()
    {
        if (!m_active)
            return;
        if (++m_wakes > kWakesMost) {
            End();  // the capture stream never began: the queue's windows take over
            return;
        }
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            uint64_t before = 0, capture = 0, after = 0;
            if (!m_query.Read(m_render, &before) || !m_query.Read(m_capture, &capture) ||
                !m_query.Read(m_render, &after) || after < before) {
                End();  // the time stamps line the run up
                return;
            }
            const uint64_t first = before / kFrameBytes, last = after / kFrameBytes,
                           captured = capture / kFrameBytes;
            if (first == 0 || captured == 0)
                return;  // a stream has not begun yet: the next wake looks again
            if (last - first > kSpreadFrames)
                continue;  // the reads were held up between them
            const int64_t rendered = static_cast<int64_t>((first + last) / 2);
            const int64_t later = rendered - static_cast<int64_t>(captured);
            if (later > INT32_MIN && later < INT32_MAX && m_queue.LineUpStreams(static_cast<int32_t>(later))) {
                m_captureLater = static_cast<int32_t>(later);
                m_linedUp = true;
            }
            // Both streams run: from here on the render one is watched, lined
            // up by this or not (too late for it, the queue's windows did).
            m_watching = m_watch.Begin();
            if (first == last)
                Note(later, captured);
            End();
            return;
        }
    }

    // A reading the watch's thread took, at most one a wake. Each is exact
    // (no tick of the device came between its parts), however long after a
    // dry spell it comes.
    void Watch()
    {
        CKsRenderWatch::Reading reading;
        if (m_watch.Take(&reading))
            Note(reading.apart, reading.captured);
        else if (m_watch.Gone())
            m_watching = false;  // what was lined up and passed over stays; joined at the run's end
    }

    // apart: render position less capture position, in frames; captured:
    // the capture position, which is the captured frames' index in the
    // capture queue (the frames the device lost stand there as silence).
    void Note(int64_t apart, uint64_t captured)
    {
        if (m_apartKnown && apart < m_apart) {
            const int64_t dry = m_apart - apart;
            m_ranDry += static_cast<uint64_t>(dry);
            const uint32_t frames = dry < kKsCaptureQueueFrames ? static_cast<uint32_t>(dry) : kKsCaptureQueueFrames;
            // Where it stood, at the latest: the last `dry` frames before this read.
            m_queue.PassOver(static_cast<uint32_t>(captured - static_cast<uint64_t>(frames)), frames);
        } else {
            m_queue.PositionsAgree();
        }
        // Further apart: a capture position that stood (a device that counts
        // only what it delivered): its losses come with the packets' times.
        m_apart = apart;
        m_apartKnown = true;
    }

    void End()
    {
        m_active = false;
        m_queue.AwaitPositions(false);
    }

    static constexpr int kAttempts = 4;
    static constexpr uint64_t kSpreadFrames = 2;
    static constexpr int kWakesMost = 32;
    CCaptureQueue& m_queue;
    CKsPositionQuery m_query;
    CKsRenderWatch m_watch;
    HANDLE m_render;
    HANDLE m_capture;
    bool m_active = false;
    bool m_linedUp = false;
    int m_wakes = 0;
    int32_t m_captureLater = 0;
    bool m_watching = false;
    bool m_apartKnown = false;
    int64_t m_apart = 0;  // render position less capture position, in frames
    uint64_t m_ranDry = 0;
};

// Where each capture packet begins on the device's clock, from the time the
// device stamps its first frame with: frames lost between two packets (no
// request was there to take them, or one failed) go to the inputs as the
// silence they stand for, so every later input keeps its place.
class CCaptureGaps {
public:
    // Frames lost just before a packet of `frames` captured frames; 0 when it
    // follows on, or carries no time.
    uint32_t Before(const KSSTREAM_HEADER& header, uint32_t frames)
    {
        int64_t first = 0;
        if (!FirstFrame(header, &first)) {
            if (m_known)
                m_next += frames;
            return 0;
        }
        const int64_t gap = m_known ? first - m_next : 0;
        m_known = true;
        m_next = first + frames;
        if (gap <= 0 || gap > kMostGapFrames)
            return 0;  // on time, a device whose times went back, or a time not believed
        // In full, however long: what the queue has no room for it counts
        // as never coming, and the inputs go on after it.
        m_lost += static_cast<uint64_t>(gap);
        return static_cast<uint32_t>(gap);
    }
    uint64_t Lost() const { return m_lost; }
    // The device stamps its packets: every frame it loses shows.
    bool Timed() const { return m_known; }

private:
    // The stream frame of the header's time (100 ns units, scaled by its
    // numerator and denominator); false without a usable one.
    static bool FirstFrame(const KSSTREAM_HEADER& header, int64_t* frame)
    {
        const KSTIME& time = header.PresentationTime;
        if ((header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) == 0 || time.Numerator == 0 ||
            time.Denominator == 0 || time.Time < 0)
            return false;
        const double frames = static_cast<double>(time.Time) * time.Numerator / time.Denominator *
                              kStreamRate / 1e7;
        if (!(frames < 4e15))  // a year of frames is far inside this
            return false;
        *frame = static_cast<int64_t>(frames + 0.5);
        return true;
    }

    static constexpr int64_t kMostGapFrames = 10 * kStreamRate;
    bool m_known = false;
    int64_t m_next = 0;
    uint64_t m_lost = 0;
};

void ReleasePackets(std::unique_ptr<PacketSet>& set, bool drained)
{
    if (drained) {
        set.reset();
        return;
    }
    // The device may still write into them: they stay allocated for good.
    LogLine(L"KS - requests still pending at thread end, packets kept");
    static_cast<void>(set.release());
}

}  // namespace

void KsRenderLoop(CGrenlowDriver& driver, int packets)
{
    const int count = RunPackets(packets);
    const DWORD waitCount = 2 + static_cast<DWORD>(count);
    const PacketEvents events;
    if (!events.Created()) {
        // A wait list with a null entry would fail at once, for ever.
        driver.RequestHostReset(L"the render thread could not be prepared");
        return;
    }
    std::unique_ptr<PacketSet> set = NewPacketSet(events, true);
    if (set == nullptr) {
        LogLine(L"Create render packet buffer Error!");
        driver.RequestHostReset(L"the render thread could not be prepared");
        return;
    }
    HANDLE waits[kWaitCount];
    BuildWaitList(waits, driver.StopEvent(), driver.RenderEvent(), events);
    CKsPin* pin = g_pRenderPin.get();
    CStreamLineUp lineUp(driver.CaptureQueue(), pin, g_pCapturePin);
    // The run's first packets are held until all are filled (see below).
    int primeOrder[kKsPacketCount] = {};
    int primeFilled = 0;
    bool primed = false;
    CRenderBacklog backlog(*set, count, primed);
    int cadence = 0;
    int failures[kKsPacketCount] = {};
    bool outOfService[kKsPacketCount] = {};
    int servicesLost = 0;
    bool started = false;  // the first request of the run has gone out
    // Exchanged frames the device did not play: requests that failed, and
    // packets it refused for good.
    uint32_t framesDropped = 0;
    const auto TakeOutOfService = [&](int k) {
        outOfService[k] = true;
        if (++servicesLost == count)
            driver.RequestHostReset(L"every render packet failed");
    };
    // Refused at once: nothing has gone out since, so going again at once
    // keeps its turn. A packet the device keeps refusing leaves service.
    const auto Send = [&](int k) {
        Packet& packet = set->packets[k];
        bool sent = false;
        for (int attempt = 0; attempt <= kKsRetries && !sent; ++attempt) {
            packet.overlapped.Internal = 0;
            sent = SUCCEEDED(pin->WriteData(&packet.header, &packet.overlapped));
        }
        if (!sent) {
            // A stop that came while the packet was filled stops the pin
            // first: refused then, it is the run's end, not the device's fault.
            if (driver.IsRunning()) {
                framesDropped += packet.header.DataUsed / kFrameBytes;
                TakeOutOfService(k);
            }
            return;
        }
        set->inFlight[k] = true;
        if (!started) {
            started = true;
            driver.CaptureQueue().NoteRenderStart();
        }
    };

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(waitCount, waits, FALSE, kKsQuietMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;
        if (woken == WAIT_TIMEOUT) {
            if (driver.IsRunning() && AnyInFlight(set->inFlight))
                driver.RequestHostReset(L"the device gives no render request back");
            continue;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            // The start, once: a second signal (left from a stop that came
            // before this thread took the first) finds the packets out.
            if (!AnyInFlight(set->inFlight) && primeFilled == 0)
                for (int k = 0; k < count; ++k)
                    SetEvent(events[k]);
            continue;
        }
        if (woken < WAIT_OBJECT_0 + 2 || woken >= WAIT_OBJECT_0 + waitCount)
            continue;
        const int k = static_cast<int>(woken - WAIT_OBJECT_0 - 2);
        Packet& packet = set->packets[k];
        // Only a request in flight that has finished counts: the device still
        // owns a pending one, and sending it again would have it write into
        // a packet being refilled.
        if (set->inFlight[k] && packet.overlapped.Internal == STATUS_PENDING)
            continue;
        // Filled at start and held for the others: its turn is taken.
        if (!primed && std::find(primeOrder, primeOrder + primeFilled, k) != primeOrder + primeFilled)
            continue;
        const bool failed = set->inFlight[k] && CompletedWithError(packet);
        set->inFlight[k] = false;
        if (!driver.IsRunning() || pin == nullptr || outOfService[k]) {
            if (failed && !CancelledAtStop(packet))
                framesDropped += packet.header.DataUsed / kFrameBytes;  // it failed before the stop
            continue;
        }
        if (failed) {
            // The device did not play it, and the packets sent after it are
            // queued: sent again now, its audio would play behind
            // newer audio. It is dropped; the packet goes on with the next
            // frames, so every output keeps its place in time.
            framesDropped += packet.header.DataUsed / kFrameBytes;
            if (++failures[k] > kKsRetries) {
                TakeOutOfService(k);
                continue;
            }
        } else {
            failures[k] = 0;
        }
        if (primed)
            lineUp.Try();
        const DWORD bytes = KsPacketBytes(cadence);
        packet.header.FrameExtent = packet.header.DataUsed = bytes;
        if (FillRenderPacket(bytes, &driver, static_cast<int16_t*>(packet.header.Data), &backlog) <
            static_cast<long>(bytes / kFrameBytes))
            continue;  // the host stopped inside bufferSwitch: nothing more goes out
        cadence = (cadence + 1) % 10;
        if (primed) {
            Send(k);
            continue;
        }
        // The run's first packets go out together once all are filled, as
        // one queue: sent one by one while the host computed the next
        // halves, the device would run on a queue a few packets deep, and
        // the inputs would begin at another offset than the run keeps.
        primeOrder[primeFilled++] = k;
        if (primeFilled < count)
            continue;
        primed = true;
        for (int j = 0; j < primeFilled; ++j)
            Send(primeOrder[j]);
    }
    // A failure that completed while the stop was already signalled was
    // never taken from the wait list; the cancel about to come would hide it.
    for (int k = 0; k < count; ++k)
        if (set->inFlight[k] && CompletedWithError(set->packets[k]) && !CancelledAtStop(set->packets[k]))
            framesDropped += set->packets[k].header.DataUsed / kFrameBytes;
    if (framesDropped != 0)
        LogLine(L"KS - render frames the device did not play = %d", static_cast<int>(framesDropped));
    lineUp.StopWatching();
    if (lineUp.RanDry() != 0)
        LogLine(L"KS - render frames the device played as silence for want of a request = %d; as many inputs "
                L"passed over",
                static_cast<int>(lineUp.RanDry()));
    if (lineUp.LinedUp()) {
        const int later = static_cast<int>(lineUp.CaptureLater());
        LogLine(L"KS - by the pins' positions, the capture stream began %d frames %s the render stream",
                later < 0 ? -later : later, later < 0 ? L"before" : L"after");
    }
    ReleasePackets(set, DrainRequests(pin, *set, events));
}

void KsCaptureLoop(CGrenlowDriver& driver, int packets)
{
    const int count = RunPackets(packets);
    const DWORD waitCount = 2 + static_cast<DWORD>(count);
    const PacketEvents events;
    if (!events.Created()) {
        driver.RequestHostReset(L"the capture thread could not be prepared");
        return;
    }
    std::unique_ptr<PacketSet> set = NewPacketSet(events, false);
    if (set == nullptr) {
        LogLine(L"Create capture pakcet data buffer error!");
        driver.RequestHostReset(L"the capture thread could not be prepared");
        return;
    }
    bool completed[kKsPacketCount];
    bool outOfService[kKsPacketCount];
    for (int k = 0; k < kKsPacketCount; ++k) {
        completed[k] = true;
        outOfService[k] = false;
    }
    HANDLE waits[kWaitCount];
    BuildWaitList(waits, driver.StopEvent(), driver.CaptureEvent(), events);
    CKsPin* pin = g_pCapturePin;
    int next = 0;
    int cadence = 0;
    int failures[kKsPacketCount] = {};
    int servicesLost = 0;
    bool started = false;  // the first request of the run has gone out
    CCaptureGaps gaps;
    const auto TakeOutOfService = [&](int k) {
        if (outOfService[k])
            return;
        outOfService[k] = true;
        if (++servicesLost == count)
            driver.RequestHostReset(L"every capture packet failed");
    };

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(waitCount, waits, FALSE, kKsQuietMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;
        if (woken == WAIT_TIMEOUT) {
            if (driver.IsRunning() && AnyInFlight(set->inFlight))
                driver.RequestHostReset(L"the device gives no capture request back");
            continue;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            // The start, once: a second signal finds the packets out, and
            // must not turn their order back to packet 0.
            if (AnyInFlight(set->inFlight))
                continue;
            // Every packet is free and goes out, in order, below.
            for (int k = 0; k < count; ++k) {
                completed[k] = true;
                outOfService[k] = false;
                failures[k] = 0;
            }
            servicesLost = 0;
            next = 0;
        } else {
            if (woken < WAIT_OBJECT_0 + 2 || woken >= WAIT_OBJECT_0 + waitCount)
                continue;
            const int k = static_cast<int>(woken - WAIT_OBJECT_0 - 2);
            // Only a request in flight that has finished counts.
            if (!set->inFlight[k] || set->packets[k].overlapped.Internal == STATUS_PENDING)
                continue;
            set->inFlight[k] = false;
            completed[k] = true;
            if (CompletedWithError(set->packets[k])) {
                // Nothing came: it goes again in its turn, a few times.
                set->packets[k].header.DataUsed = 0;
                if (++failures[k] > kKsRetries)
                    TakeOutOfService(k);
            } else {
                failures[k] = 0;
            }
        }
        if (!driver.IsRunning() || pin == nullptr)
            continue;
        // Every packet whose turn has come goes to the ring now, not one per
        // wake: a packet that completed before its predecessor (out of order,
        // or its event taken first from the wait list at the wrap) has spent
        // its event, and would otherwise stay unsent for good.
        for (int turn = 0; turn < count; ++turn) {
            // Packets out of service are passed over in their turn: the
            // others still reach the ring in packet order.
            for (int passed = 0; passed < count && outOfService[next]; ++passed)
                next = (next + 1) % count;
            if (!completed[next] || outOfService[next])
                break;
            Packet& packet = set->packets[next];
            if (packet.header.DataUsed != 0) {
                const DWORD used = packet.header.DataUsed < kKsSliceBytes ? packet.header.DataUsed : kKsSliceBytes;
                const uint32_t lost = gaps.Before(packet.header, used / kFrameBytes);
                if (lost != 0)
                    driver.CaptureQueue().PushLoss(lost);
                if (gaps.Timed())
                    driver.CaptureQueue().LossesTold();
            }
            AppendCapturePacket(&driver, packet.header.DataUsed,
                                static_cast<const int16_t*>(packet.header.Data));
            packet.header.DataUsed = 0;
            packet.header.FrameExtent = KsPacketBytes(cadence);
            packet.header.PresentationTime.Numerator = 0;
            packet.header.PresentationTime.Denominator = 0;
            packet.header.OptionsFlags = 0;
            // Refused at once: no completion will come, and waiting for it in
            // its turn would end capture for good; after a few tries it is
            // passed over instead.
            bool sent = false;
            for (int attempt = 0; attempt <= kKsRetries && !sent; ++attempt) {
                packet.overlapped.Internal = 0;
                sent = SUCCEEDED(pin->ReadData(&packet.header, &packet.overlapped));
            }
            if (sent) {
                set->inFlight[next] = true;
                completed[next] = false;
                if (!started) {
                    started = true;
                    driver.CaptureQueue().NoteCaptureStart();
                }
            } else {
                TakeOutOfService(next);
            }
            cadence = (cadence + 1) % 10;
            next = (next + 1) % count;
        }
    }
    if (gaps.Lost() != 0)
        LogLine(L"KS - capture frames the device lost, given as silence = %d", static_cast<int>(gaps.Lost()));
    ReleasePackets(set, DrainRequests(pin, *set, events));
}
