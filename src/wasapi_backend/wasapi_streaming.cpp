#include "wasapi_backend/wasapi_streaming.h"

#include <audioclient.h>

#include <cstring>
#include <new>

#include "diagnostics/log.h"
#include "wasapi_backend/com_holders.h"
#include "wasapi_backend/grenlow_wasapi.h"
#include "wasapi_backend/stream_setup.h"

namespace {

// Frames moved per pass of the frame exchange: the captured copy lives on the stack.
constexpr long kFillChunkFrames = 256;

// A thread's service of its client and the endpoint buffer's size (logged
// with the thread's text); false when either cannot be had, or the size is
// one no endpoint has.
template <class Service>
bool OpenService(IAudioClient* client, CComRef<Service>& service, UINT32& bufferFrames,
                 const wchar_t* sizeLogFormat)
{
    if (FAILED(client->GetService(__uuidof(Service), service.OutVoid())) || !service)
        return false;
    if (FAILED(client->GetBufferSize(&bufferFrames)))
        return false;
    LogLine(sizeLogFormat, static_cast<int>(bufferFrames));
    return bufferFrames != 0 && bufferFrames <= kMaxEndpointFrames;
}

// Wakes in a row whose GetBuffer fails before the stream counts as lost.
constexpr uint32_t kMaxFailedWakes = 50;

// An endpoint that sends no event for this long is asked whether it is still
// there: a removed device signals nothing, and its stream would just stand.
constexpr DWORD kQuietMs = 200;

void CheckQuietEndpoint(CGrenlowWASAPI& driver, IAudioClient& client, const wchar_t* why)
{
    UINT32 padding = 0;
    if (driver.IsRunning() &&
        client.GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED)
        driver.RequestHostReset(why);
}

// A thread that cannot get its stream going, after start has answered.
void Unprepared(CGrenlowWASAPI& driver, const wchar_t* why) { driver.RequestHostReset(why); }

// Where the capture stream's next packet should begin, by the endpoint's own
// count of its frames.
struct CapturePlace {
    bool known = false;
    uint64_t next = 0;
};

// Everything the endpoint holds goes to the queue on every wake: a packet left
// behind by a late wake would stay queued for good, and later ones would be
// lost to overflow. Bounded, so a endpoint that never runs empty cannot hold
// the thread.
// failedWakes counts the wakes in a row whose GetBuffer failed.
// Frames the endpoint lost (a packet's position past where the last one
// ended) are silence in their place, so the frames after them keep theirs.
void DrainCapture(CGrenlowWASAPI& driver, IAudioCaptureClient& service, UINT32 bufferFrames,
                  uint32_t& failedWakes, CapturePlace& place)
{
    constexpr int kMaxPacketsPerWake = 64;
    for (int packets = 0; packets < kMaxPacketsPerWake; ++packets) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0, time = 0;
        const HRESULT hr = service.GetBuffer(&data, &frames, &flags, &position, &time);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED || ++failedWakes == kMaxFailedWakes)
                driver.RequestHostReset(L"the capture endpoint keeps failing");
            return;
        }
        failedWakes = 0;
        if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
            if (hr != AUDCLNT_S_BUFFER_EMPTY)
                service.ReleaseBuffer(frames);
            return;
        }
        // No packet is longer than the endpoint buffer.
        const UINT32 kept = frames < bufferFrames ? frames : bufferFrames;
        if (time != 0 && (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0)
            driver.NoteCaptureClock(position, time);
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0)
            driver.CountCaptureDiscontinuity();
        if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) {
            // A gap longer than the queue holds is no loss to stand in for:
            // the stream starts over there.
            if (place.known && position > place.next && position - place.next <= driver.CaptureQueue().Capacity()) {
                const uint32_t lost = static_cast<uint32_t>(position - place.next);
                driver.CaptureQueue().PushLoss(lost);
                driver.CountCaptureLoss(lost);
            }
            place.known = true;
            place.next = position + frames;
        }
        // A silent packet is silence in time, not a gap: the inputs stay in step.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0)
            driver.CaptureQueue().PushSilence(kept);
        else
            AppendCaptureBlock(&driver, kept * kFrameBytes, data);
        service.ReleaseBuffer(frames);
    }
}

// An exclusive stream is double-buffered: the device takes the buffer a fill
// writes only at the next period's start, and the capture packet of the
// period boundary that woke the render thread comes a moment before or after
// it. Filled first, the inputs would get silence for frames on their way, and
// the ones that came late would be delayed for good. So the fill waits for
// them on the capture thread's word as it would for a late host (backlog:
// until half the period after the wake, longer only while the stream's clock
// stands), after which a late capture side gets its silence counted. The
// cushion is what the fill may be short of once that packet is in.
// False when the run is stopping.
template <class Ready>
bool AwaitCapture(CGrenlowWASAPI& driver, IDeviceBacklog& backlog, Ready ready)
{
    // However long a clock stands, a capture side that says nothing for this
    // long is not waited for.
    constexpr LONGLONG kLongestWaitMs = 100;
    LARGE_INTEGER frequency, begun, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begun);
    const HANDLE waits[2] = {driver.StopEvent(), driver.CapturedEvent()};
    backlog.BeginWait();
    while (!ready() && backlog.CanWaitForHost()) {
        QueryPerformanceCounter(&now);
        if ((now.QuadPart - begun.QuadPart) * 1000 >= kLongestWaitMs * frequency.QuadPart)
            break;
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 1);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            return false;
    }
    return driver.IsRunning();
}

bool AwaitCapturedFrames(CGrenlowWASAPI& driver, IDeviceBacklog& backlog, uint32_t frames)
{
    return AwaitCapture(driver, backlog, [&] { return driver.CaptureQueue().Holds(frames); });
}

// How many whole capture periods apart the run pairs the streams, found by
// when the capture packets come: the fewest with which the fill that first
// needs captured frames under it finds them there within a quarter period of
// its wake. A pairing whose lead-in this fill runs past is tried no longer.
// (The endpoints' clocks, which give where the streams began for the
// latencies, would not do: Wine's PulseAudio render position moves in whole
// periods, and read as the first capture packet comes it is a period short.)
void SettleCaptureLead(CGrenlowWASAPI& driver, IDeviceBacklog& wait, uint64_t exchanged, uint32_t frames,
                       int32_t& periods)
{
    for (; periods < CGrenlowWASAPI::kMostLeadPeriods; ++periods) {
        const uint64_t leadIn = driver.CaptureLeadIn(periods);
        if (exchanged + frames <= leadIn)
            return;  // this fill takes lead-in silence only: not due yet
        const uint64_t needed = exchanged + frames - leadIn;
        if (!AwaitCapture(driver, wait, [&] { return driver.CaptureQueue().Stored() >= needed; }))
            return;  // stopping: nothing is settled
        if (driver.CaptureQueue().Stored() >= needed)
            break;
    }
    driver.SettleCaptureLead(periods);
}

// What the render endpoint still plays from while the frame exchange waits
// for a late host: its padding. A padding that does not move is an endpoint
// that waits for us, not one running dry, and is waited with.
class CEndpointBacklog final : public IDeviceBacklog {
public:
    explicit CEndpointBacklog(IAudioClient& client) : m_client(client) {}

    void BeginWait() override { m_last = kNotRead; }
    bool CanWaitForHost() override
    {
        UINT32 padding = 0;
        if (FAILED(m_client.GetCurrentPadding(&padding)))
            return false;
        const bool first = m_last == kNotRead;
        const bool standing = padding == m_last;
        m_last = padding;
        return first || standing || padding >= kMarginFrames;
    }

private:
    static constexpr UINT32 kNotRead = 0xFFFFFFFFu;
    static constexpr UINT32 kMarginFrames = 88;  // 2 ms
    IAudioClient& m_client;
    UINT32 m_last = kNotRead;
};

// What an exclusive stream's device plays while the frame exchange waits for
// a late host: the buffer it took at the period boundary that woke the render
// thread. Its padding says nothing of that (it counts only the buffer being
// filled), so the host is waited for until half the period after the wake,
// which leaves the fill its time before the next boundary even on a loaded
// machine (with a quarter of a 3 ms period left, a host that overran
// starved the device a period or two in most runs under load); longer only
// while the stream's clock stands (an endpoint that waits for us).
class CPeriodBacklog final : public IDeviceBacklog {
public:
    // clock: the render stream's, or null.
    CPeriodBacklog(IAudioClock* clock, uint32_t periodFrames) : m_clock(clock)
    {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        m_budget = frequency.QuadPart * (periodFrames / 2) / kStreamRate;
    }
    void Woken()
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        m_wake = now.QuadPart;
    }
    void BeginWait() override { m_position = Position(); }
    bool CanWaitForHost() override
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        if (now.QuadPart - m_wake < m_budget)
            return true;
        const UINT64 position = Position();
        return position != kUnknown && position == m_position;
    }

private:
    static constexpr UINT64 kUnknown = ~0ull;
    UINT64 Position() const
    {
        UINT64 position = 0;
        return m_clock != nullptr && SUCCEEDED(m_clock->GetPosition(&position, nullptr)) ? position : kUnknown;
    }

    IAudioClock* m_clock;
    LONGLONG m_budget = 0;
    LONGLONG m_wake = 0;
    UINT64 m_position = kUnknown;
};

// The render stream's clock, read once the capture thread has noted where
// its stream stands: how many frames later than the render stream the
// capture stream began. Render thread, once per run.
class CStartAlignment {
public:
    // clock: the render stream's, or null.
    explicit CStartAlignment(IAudioClock* clock) : m_clock(clock)
    {
        if (m_clock == nullptr || FAILED(m_clock->GetFrequency(&m_frequency)) || m_frequency == 0)
            m_done = true;  // no clock: the streams count as begun together
    }

    void Check(CGrenlowWASAPI& driver)
    {
        if (m_done)
            return;
        uint64_t capturePosition = 0, captureTime = 0;
        if (!driver.CaptureClock(capturePosition, captureTime))
            return;
        m_done = true;
        UINT64 position = 0, time = 0;
        if (FAILED(m_clock->GetPosition(&position, &time)) || time == 0)
            return;
        // The render stream's frame at the moment the capture packet's first
        // frame was captured.
        const double rate = static_cast<double>(kStreamRate);
        const double renderFrames = static_cast<double>(position) * rate / static_cast<double>(m_frequency);
        const double sinceCapture = (static_cast<double>(time) - static_cast<double>(captureTime)) * rate / 1e7;
        const double offset = renderFrames - sinceCapture - static_cast<double>(capturePosition);
        const int32_t frames = static_cast<int32_t>(offset < 0 ? offset - 0.5 : offset + 0.5);
        // Streams started one right after the other begin within a few
        // milliseconds; clocks that say more are not on one base (Wine's
        // PulseAudio endpoints while an idle sink holds new streams back:
        // their render clock runs while nothing plays). Nothing is told.
        if (frames > kMostOffsetFrames || frames < -kMostOffsetFrames) {
            driver.NoteClocksDisagree(frames);
            return;
        }
        driver.SetStartOffset(frames);
    }

private:
    static constexpr int32_t kMostOffsetFrames = 882;  // 20 ms
    IAudioClock* m_clock;
    UINT64 m_frequency = 0;
    bool m_done = false;
};

}  // namespace

uint32_t BlockFrames(uint32_t captureBufferFrames)
{
    return captureBufferFrames < kMinBlockFrames / kBlockBuffers ? kMinBlockFrames
                                                                 : kBlockBuffers * captureBufferFrames;
}

StreamTiming WasapiStreamTiming(WasapiMode mode, uint32_t renderBufferFrames, uint32_t capturePacketFrames)
{
    StreamTiming timing;
    timing.renderLead = renderBufferFrames;
    timing.preRoll = renderBufferFrames;
    // An exclusive fill takes the capture packet of its own period boundary;
    // the frames it exchanges are a period further on, so a captured frame
    // waits for the rest of its packet. A shared fill exchanges the frames
    // the engine period just ended made room for, and its own period's
    // packet would bring them, but it takes the packet of the period
    // before: on the one real shared-mode stack here (Wine's PulseAudio) a
    // loaded machine brought a packet a whole period late, and waiting for
    // it cost the inputs that period in silence and the stack a slip. Whole
    // periods more, where the capture packets come late from the start, are
    // added once the run knows them (SettleCaptureLead).
    timing.captureLead =
        capturePacketFrames +
        (mode == WASAPI_MODE_SHARED ? kSharedCaptureCushionFrames : kExclusiveCaptureCushionFrames);
    return timing;
}

uint32_t SharedRenderFill(uint32_t bufferFrames, uint32_t periodFrames)
{
    const uint32_t fill = 2 * periodFrames;
    return fill < bufferFrames ? fill : bufferFrames;
}

uint32_t EnginePeriodFrames(IAudioClient& client)
{
    REFERENCE_TIME period = 0;
    return SUCCEEDED(client.GetDevicePeriod(&period, nullptr)) && period > 0 && period <= kSharedCaptureDuration
               ? FramesIn(period)
               : kSharedPeriodFrames;
}

StreamTiming ExpectedWasapiTiming(long bufferSize, WasapiMode mode, uint32_t renderPeriodFrames,
                                  uint32_t capturePeriodFrames)
{
    // What an endpoint makes of the durations that stream set-up asks for.
    if (mode == WASAPI_MODE_SHARED) {
        const uint32_t block = FramesIn(AsioBlockTime(bufferSize));
        return WasapiStreamTiming(
            mode, SharedRenderFill(block > 2 * kSharedPeriodFrames ? block : 2 * kSharedPeriodFrames, kSharedPeriodFrames),
            kSharedPeriodFrames);
    }
    // Endpoints not found yet: the shortest period most of them name (3 ms).
    constexpr uint32_t kUsualShortestPeriod = 133;
    return WasapiStreamTiming(mode, renderPeriodFrames != 0 ? renderPeriodFrames : kUsualShortestPeriod,
                              capturePeriodFrames != 0 ? capturePeriodFrames : kUsualShortestPeriod);
}

long FillRenderBlock(CGrenlowWASAPI* driver, uint32_t byteCount, BYTE* buffer, IDeviceBacklog* device)
{
    const long frames = static_cast<long>(byteCount / kFrameBytes);
    int16_t* out = reinterpret_cast<int16_t*>(buffer);
    // WASAPI leaves the buffer's contents open: channels without an output
    // buffer must not play what was there.
    std::memset(out, 0, static_cast<size_t>(frames) * kFrameBytes);
    int16_t captured[kFillChunkFrames * kFrameChannels];
    long done = 0;
    while (done < frames) {
        const long run = frames - done < kFillChunkFrames ? frames - done : kFillChunkFrames;
        // One captured frame (or silence) per rendered frame.
        driver->CaptureQueue().Pop(captured, static_cast<uint32_t>(run));
        const long moved = driver->ExchangeFrames(out + kFrameChannels * done, run, captured, run, device);
        done += moved;
        if (moved < run)
            break;
    }
    return done;
}

namespace {

// Exchanges `frames` frames whose outputs no endpoint plays: the inputs still
// reach the host, each frame once. Answers the frames exchanged (fewer when
// the host ended streaming inside bufferSwitch).
long DropRenderFrames(CGrenlowWASAPI* driver, uint32_t frames, IDeviceBacklog* device)
{
    BYTE discard[kFillChunkFrames * kFrameBytes];
    long done = 0;
    while (done < static_cast<long>(frames)) {
        const long run = static_cast<long>(frames) - done < kFillChunkFrames ? static_cast<long>(frames) - done
                                                                              : kFillChunkFrames;
        const long moved = FillRenderBlock(driver, static_cast<uint32_t>(run) * kFrameBytes, discard, device);
        done += moved;
        if (moved < run)
            break;
    }
    return done;
}

// How many periods late the buffer an exclusive endpoint still holds will
// play: on time, stream frame f plays at device position f (the silence
// before Start plays first), and the held buffer ends at stream frame
// `passed`; it plays from the next period boundary on. At least one (the
// buffer is there at a wake, so it missed a boundary); one without a clock.
uint32_t PeriodsLate(IAudioClock* clock, UINT64 frequency, uint64_t passed, uint32_t period)
{
    UINT64 position = 0;
    if (clock == nullptr || frequency == 0 || period == 0 || FAILED(clock->GetPosition(&position, nullptr)))
        return 1;
    const uint64_t at = static_cast<uint64_t>(static_cast<double>(position) * kStreamRate / static_cast<double>(frequency));
    const uint64_t boundary = (at / period + 1) * period;
    const uint64_t meant = passed > period ? passed - period : 0;
    const uint64_t late = boundary > meant ? (boundary - meant + period / 2) / period : 0;
    // Bounded: a clock that says more is not believed past a few periods.
    return late < 1 ? 1 : late > 4 ? 4 : static_cast<uint32_t>(late);
}

}  // namespace

void AppendCaptureBlock(CGrenlowWASAPI* driver, uint32_t byteCount, const BYTE* data)
{
    if (data == nullptr)
        return;
    // Whole frames only. The packet may sit at any byte address: it is
    // copied as bytes by the queue.
    driver->CaptureQueue().Push(reinterpret_cast<const int16_t*>(data), byteCount / kFrameBytes);
}

void WasapiCaptureLoop(CGrenlowWASAPI& driver)
{
    IAudioClient* client = driver.Client(StreamSide::Capture);
    if (client == nullptr)
        return;
    const HANDLE waits[2] = {driver.StopEvent(), driver.CaptureEvent()};
    CComRef<IAudioCaptureClient> service;
    UINT32 bufferFrames = 0;
    if (!OpenService(client, service, bufferFrames, L"WASAPI - Capture Buffer size = %d"))
        return Unprepared(driver, L"the capture thread could not be prepared");
    // The queue was sized by start from the same endpoint buffer.
    LogLine(L"WASAPI - BlockFrames = %d", static_cast<int>(BlockFrames(bufferFrames)));
    // The render thread starts this stream, together with its own.
    uint32_t failedWakes = 0;
    CapturePlace place;

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kQuietMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;  // a wait list that cannot be waited on would spin for ever
        if (woken == WAIT_TIMEOUT) {
            CheckQuietEndpoint(driver, *client, L"the capture endpoint is gone");
            continue;
        }
        if (woken != WAIT_OBJECT_0 + 1 || !driver.IsRunning())
            continue;
        DrainCapture(driver, *service.Get(), bufferFrames, failedWakes, place);
        SetEvent(driver.CapturedEvent());
    }
}

void WasapiRenderLoop(CGrenlowWASAPI& driver)
{
    IAudioClient* client = driver.Client(StreamSide::Render);
    if (client == nullptr)
        return;
    const HANDLE waits[2] = {driver.StopEvent(), driver.RenderEvent()};
    CComRef<IAudioRenderClient> service;
    UINT32 bufferFrames = 0;
    if (!OpenService(client, service, bufferFrames, L"WASAPI - Render Buffer size = %d") ||
        FAILED(client->Reset()))
        return Unprepared(driver, L"the render thread could not be prepared");
    // Shared mode keeps the buffer only as full as the engine needs.
    const bool shared = driver.Mode() == WASAPI_MODE_SHARED;
    const UINT32 fill = driver.RenderFill() < bufferFrames ? driver.RenderFill() : bufferFrames;
    // That much queued as silence before the stream starts.
    BYTE* data = nullptr;
    if (FAILED(service->GetBuffer(fill, &data)) || FAILED(service->ReleaseBuffer(fill, AUDCLNT_BUFFERFLAGS_SILENT)))
        return Unprepared(driver, L"the render thread could not be prepared");
    // Both streams start here, one right after the other: the capture queue
    // pairs frames by their place in each stream, which holds only when the
    // two begin together. (A capture thread that is not waiting yet finds
    // its first packets queued at the endpoint.)
    if (FAILED(driver.Client(StreamSide::Capture)->Start()) || FAILED(client->Start()))
        return Unprepared(driver, L"the streams could not be started");
    uint32_t failedWakes = 0;
    // The render stream's clock, for where the streams began and for a wait
    // in exclusive mode; both work without one.
    CComRef<IAudioClock> clock;
    if (FAILED(client->GetService(__uuidof(IAudioClock), clock.OutVoid())))
        clock.Reset();
    CEndpointBacklog sharedBacklog(*client);
    CPeriodBacklog exclusiveBacklog(clock.Get(), bufferFrames);
    IDeviceBacklog& backlog = shared ? static_cast<IDeviceBacklog&>(sharedBacklog) : exclusiveBacklog;
    // A quarter period: how long a fill looks for its capture packets while
    // the run's pairing is settled, and how long a shared fill waits for
    // late ones (the endpoint then still holds more than a period).
    CPeriodBacklog quarterWait(clock.Get(), (shared ? EnginePeriodFrames(*client) : bufferFrames) / 2);
    IDeviceBacklog& captureWait = shared ? static_cast<IDeviceBacklog&>(quarterWait) : exclusiveBacklog;
    uint64_t exchanged = 0;  // frames the exchange took inputs for this run
    int32_t settling = 0;    // the capture periods being tried
    CStartAlignment alignment(clock.Get());
    // Outputs dropped so that a fill that came late does not make every
    // later one play late too (exclusive mode), and the stream frames given
    // to the endpoint or dropped so far (the silence before Start first).
    uint32_t framesDropped = 0;
    uint64_t framesPassed = fill;
    UINT64 clockFrequency = 0;
    if (clock && FAILED(clock->GetFrequency(&clockFrequency)))
        clockFrequency = 0;

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kQuietMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;
        if (woken == WAIT_TIMEOUT) {
            CheckQuietEndpoint(driver, *client, L"the render endpoint is gone");
            continue;
        }
        if (woken != WAIT_OBJECT_0 + 1 || !driver.IsRunning())
            continue;
        exclusiveBacklog.Woken();
        quarterWait.Woken();
        alignment.Check(driver);
        UINT32 frames = bufferFrames;
        data = nullptr;
        if (!shared) {
            // A wake that finds the buffer still full: the last fill went out
            // after the period boundary it was meant for, and the endpoint
            // plays it a period late. Skipped, this period would keep every
            // later fill a period late for the rest of the run; its outputs
            // are dropped instead (its inputs still reach the host), and the
            // next fill plays in its own period again.
            UINT32 padding = 0;
            if (SUCCEEDED(client->GetCurrentPadding(&padding)) && padding >= bufferFrames) {
                const uint32_t periods = PeriodsLate(clock.Get(), clockFrequency, framesPassed, bufferFrames);
                for (uint32_t k = 0; k < periods && driver.IsRunning(); ++k) {
                    if (!AwaitCapturedFrames(driver, exclusiveBacklog, bufferFrames))
                        break;
                    const long dropped = DropRenderFrames(&driver, bufferFrames, &backlog);
                    framesDropped += static_cast<uint32_t>(dropped);
                    framesPassed += static_cast<uint64_t>(dropped);
                    exchanged += static_cast<uint64_t>(dropped);
                    if (dropped < static_cast<long>(bufferFrames))
                        break;
                }
                continue;
            }
        }
        if (shared) {
            // Up to the fill, not the whole buffer.
            UINT32 padding = 0;
            const HRESULT queued = client->GetCurrentPadding(&padding);
            if (FAILED(queued)) {
                if (queued == AUDCLNT_E_DEVICE_INVALIDATED || ++failedWakes == kMaxFailedWakes)
                    driver.RequestHostReset(L"the render endpoint keeps failing");
                continue;
            }
            if (padding >= fill)
                continue;  // woken early: nothing is wanted yet
            frames = fill - padding;
        }
        const HRESULT whole = service->GetBuffer(frames, &data);
        if (FAILED(whole)) {
            // Shared mode while frames are queued: only the free part.
            UINT32 padding = 0;
            const HRESULT queued = client->GetCurrentPadding(&padding);
            if (FAILED(queued))
                padding = 0;
            HRESULT part = whole;
            if (padding != 0 && padding < bufferFrames) {
                frames = bufferFrames - padding;
                data = nullptr;
                part = service->GetBuffer(frames, &data);
            }
            if (part != S_OK) {
                // A full buffer is no failure; an endpoint that only fails is.
                const bool full = SUCCEEDED(queued) && padding >= bufferFrames;
                if (whole == AUDCLNT_E_DEVICE_INVALIDATED ||
                    (!full && ++failedWakes == kMaxFailedWakes))
                    driver.RequestHostReset(L"the render endpoint keeps failing");
                continue;
            }
        }
        failedWakes = 0;
        if (data == nullptr) {
            service->ReleaseBuffer(0, 0);
            continue;
        }
        if (!driver.CaptureLeadSettled())
            SettleCaptureLead(driver, quarterWait, exchanged, frames, settling);
        if (!AwaitCapturedFrames(driver, captureWait, frames)) {
            service->ReleaseBuffer(0, 0);  // stopping: nothing more is exchanged
            continue;
        }
        if (FillRenderBlock(&driver, frames * kFrameBytes, data, &backlog) < static_cast<long>(frames)) {
            service->ReleaseBuffer(0, 0);  // the host stopped inside bufferSwitch
            continue;
        }
        service->ReleaseBuffer(frames, 0);
        framesPassed += frames;
        exchanged += frames;
    }
    if (framesDropped != 0)
        LogLine(L"WASAPI - render frames dropped after a fill that came late = %d", static_cast<int>(framesDropped));
    // One endpoint buffer of silence behind the last audio.
    data = nullptr;
    if (service->GetBuffer(bufferFrames, &data) == S_OK)
        service->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
}
