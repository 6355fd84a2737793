#include "wasapi_backend/grenlow_wasapi.h"

#include <new>

#include "base/apartment.h"
#include "device/stream_format.h"
#include "diagnostics/failure_cause.h"
#include "diagnostics/log.h"
#include "settings/control_panel.h"
#include "settings/setting.h"
#include "wasapi_backend/endpoint_discovery.h"
#include "wasapi_backend/stream_setup.h"
#include "wasapi_backend/wasapi_streaming.h"

namespace {

CControlPanel g_wasapiControlPanel;

const BackEndTraits kWasapiTraits = {L"WASAPI", kWasapiBufferSizes,
                                     L"WASAPI - numChannels = %d, bufferSize = %d",
                                     &g_wasapiControlPanel, {THREAD_PRIORITY_NORMAL, true}};

}  // namespace

CGrenlowWASAPI::CGrenlowWASAPI(IUnknown* outer, HRESULT* hr)
    : CGrenlowDriver(outer, kWasapiTraits, EventCreation::BackEnd)
{
    // No fallback to CreateEventW: without CreateEventExW (before Vista)
    // there is no WASAPI either.
    m_capturedEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!CreateEventsEx() || !m_capturedEvent) {
        if (hr != nullptr)
            *hr = E_FAIL;
        return;
    }
    // The reader answers shared or exclusive, whatever the file holds.
    m_mode = static_cast<WasapiMode>(ReadWASAPIMode());
    LogLine(L"WASAPIMode = %d", static_cast<int>(m_mode));
    AddNotifyIcon();
}

CGrenlowWASAPI::~CGrenlowWASAPI()
{
    LogLine(L"WASAPI - Destructor");
    RemoveNotifyIcon();
    // The threads use the clients: they end before the clients go. The
    // streams are not stopped first; releasing the clients ends them.
    StopRunning();
    EndStreamingThreads();
    m_capture.client.Reset();
    m_render.client.Reset();
    CloseEvents();
    // The common part frees the ring and the buffer blocks.
}

ASIOBool CGrenlowWASAPI::Init()
{
    const HostCall call(this);
    // While streaming the threads hold the clients: discovery would pull
    // them away under them.
    if (!call.Held() || IsRunning() || HasStreamingThread())
        return IsReadyForBuffers() ? ASIOTrue : ASIOFalse;
    const CMtaMember apartment;
    // A discovery that fails keeps what an earlier one found.
    const bool wasReady = IsReadyForBuffers();
    WasapiEndpoint oldRender, oldCapture;
    oldRender.TakeAside(m_render);
    oldCapture.TakeAside(m_capture);
    FailureCause why;
    if (FindRenderEndpoint(m_mode, m_render, &why) && FindCaptureEndpoint(m_mode, m_capture, &why)) {
        m_renderPeriod = ExclusivePeriodFrames(*m_render.client.Get(), true);
        m_capturePeriod = ExclusivePeriodFrames(*m_capture.client.Get(), true);
        return ASIOTrue;
    }
    NoteFailure(L"init", why);
    if (!wasReady)
        return ASIOFalse;
    oldRender.PutBack(m_render);
    oldCapture.PutBack(m_capture);
    return ASIOFalse;
}

ASIOError CGrenlowWASAPI::StartStreams(const KeepAlive& hold, FailureCause& why)
{
    const CMtaMember apartment;  // a restart finds fresh clients
    return OpenStreams(hold, why);
}

ASIOError CGrenlowWASAPI::OpenStreams(const KeepAlive& hold, FailureCause& why)
{
    ResetEvent(StopEvent());
    if (!OpenCaptureStream(m_capture, m_mode, BufferSize(), CaptureEvent(), &why) ||
        !OpenRenderStream(m_render, m_mode, BufferSize(), RenderEvent(), &why))
        return ASE_NotPresent;

    if (!PrepareCaptureQueue()) {
        SayWhy(&why, L"the endpoints' buffers could not be read, or no memory for the capture queue");
        return ASE_NotPresent;
    }
    StartRunning();
    if (!BeginStreaming(&hold))
        return ASE_OK;  // the host stopped (or started anew) inside the start-up calls

    SetEvent(CaptureEvent());
    SetEvent(RenderEvent());
    return LaunchStreamingThreads(StreamSide::Capture, why) ? ASE_OK : ASE_NotPresent;
}

bool CGrenlowWASAPI::PrepareCaptureQueue()
{
    // Both streams are initialised: their buffers are known on this thread,
    // before the threads exist.
    UINT32 captureFrames = 0, renderFrames = 0;
    if (FAILED(m_capture.client->GetBufferSize(&captureFrames)) ||
        FAILED(m_render.client->GetBufferSize(&renderFrames)) || captureFrames == 0 ||
        captureFrames > kMaxEndpointFrames || renderFrames == 0 || renderFrames > kMaxEndpointFrames)
        return false;
    uint32_t packet = captureFrames;
    if (m_mode == WASAPI_MODE_SHARED) {
        REFERENCE_TIME period = 0;
        packet = SUCCEEDED(m_capture.client->GetDevicePeriod(&period, nullptr)) && period > 0 &&
                         period <= kSharedCaptureDuration
                     ? FramesIn(period)
                     : kSharedPeriodFrames;
    }
    if (!CaptureQueue().Reserve(BlockFrames(captureFrames)))
        return false;
    const long inputBefore = Timing().InputLatency(BufferSize());
    const long outputBefore = Timing().OutputLatency(BufferSize());
    m_timing = WasapiStreamTiming(
        m_mode, m_mode == WASAPI_MODE_SHARED ? SharedRenderFill(renderFrames, EnginePeriodFrames(*m_render.client.Get()))
                                     : renderFrames,
        packet);
    m_timingBufferSize = BufferSize();
    // The streams are paired the most capture periods further apart it may
    // take until the first fills that need captured frames find how many
    // they need (SettleCaptureLead): a pairing that must grow later could
    // not, one that may shrink can, for as long as this lead-in lasts.
    m_capturePacket = packet;
    m_captureLeadExtra = 0;
    m_captureLeadSettled = false;
    const uint32_t unsettled = kMostLeadPeriods * packet;
    // The backlog's bound keeps a period of room for the capture thread, as
    // the cushion of a whole period did.
    CaptureQueue().BeginRun(m_timing.LeadIn() + unsettled, m_timing.BacklogBound() + packet);
    m_captureDiscontinuities = 0;
    m_captureLostFrames = 0;
    m_captureClockNoted = false;
    m_startOffset = 0;
    m_startMeasured = false;
    m_clocksDisagree = false;
    // A host that asked before start was told what the endpoints usually
    // make of this buffer size; these are not that.
    if (m_timing.InputLatency(BufferSize()) != inputBefore ||
        m_timing.OutputLatency(BufferSize()) != outputBefore)
        TellHostLatenciesChanged();
    return true;
}

StreamTiming CGrenlowWASAPI::Timing() const
{
    if (m_timingBufferSize != BufferSize())
        return ExpectedWasapiTiming(BufferSize(), m_mode, m_renderPeriod, m_capturePeriod);
    StreamTiming timing = m_timing;
    timing.startOffset = m_startOffset.load(std::memory_order_acquire);
    timing.captureLead += m_captureLeadExtra.load(std::memory_order_acquire);
    return timing;
}

void CGrenlowWASAPI::SettleCaptureLead(int32_t periods)
{
    if (m_captureLeadSettled)
        return;
    m_captureLeadSettled = true;
    periods = periods < 0 ? 0 : periods > kMostLeadPeriods ? kMostLeadPeriods : periods;
    // Too late to move (the lead-in ran out), the pairing stays the widest.
    if (periods != kMostLeadPeriods &&
        !CaptureQueue().LineUpStreams((periods - kMostLeadPeriods) * static_cast<int32_t>(m_capturePacket)))
        periods = kMostLeadPeriods;
    m_captureLeadPeriods.store(periods + 1, std::memory_order_relaxed);
    if (periods == 0)
        return;
    m_captureLeadExtra.store(static_cast<uint32_t>(periods) * m_capturePacket, std::memory_order_release);
    LatenciesChangedInRun();
}

void CGrenlowWASAPI::NoteCaptureClock(uint64_t position, uint64_t time100ns)
{
    if (m_captureClockNoted.load(std::memory_order_relaxed))
        return;
    m_captureClockPosition.store(position, std::memory_order_relaxed);
    m_captureClockTime.store(time100ns, std::memory_order_relaxed);
    m_captureClockNoted.store(true, std::memory_order_release);
}

bool CGrenlowWASAPI::CaptureClock(uint64_t& position, uint64_t& time100ns) const
{
    if (!m_captureClockNoted.load(std::memory_order_acquire))
        return false;
    position = m_captureClockPosition.load(std::memory_order_relaxed);
    time100ns = m_captureClockTime.load(std::memory_order_relaxed);
    return true;
}

void CGrenlowWASAPI::SetStartOffset(int32_t frames)
{
    m_startMeasured = true;
    if (m_startOffset.exchange(frames, std::memory_order_acq_rel) != frames)
        LatenciesChangedInRun();
}

void CGrenlowWASAPI::NoteClocksDisagree(int32_t frames)
{
    m_clockDisagreement = frames;
    m_clocksDisagree = true;
}

ASIOError CGrenlowWASAPI::StopStreams(bool wasRunning)
{
    // A thread left by a stop from inside bufferSwitch is still waited for.
    if (!wasRunning && !HasStreamingThread())
        return ASE_OK;
    SetEvent(StopEvent());
    if (!EndStreamingThreads()) {
        // The clients stay as they are while the thread may use them.
        LogThreadLeft(L"stop returns without it");
        return ASE_OK;
    }
    // A signal the ended threads did not take would wake the next run's.
    ResetEvent(CaptureEvent());
    ResetEvent(RenderEvent());
    if (!wasRunning)
        return ASE_OK;
    const uint32_t discontinuities = m_captureDiscontinuities.exchange(0);
    if (discontinuities != 0)
        LogLine(L"WASAPI - capture discontinuities = %d", static_cast<int>(discontinuities));
    const uint64_t lost = m_captureLostFrames.exchange(0);
    if (lost != 0)
        LogLine(L"WASAPI - capture frames the endpoint lost, given as silence = %d", static_cast<int>(lost));
    if (m_startMeasured.exchange(false))
        LogLine(L"WASAPI - the capture stream began %d frames after the render stream",
                static_cast<int>(m_startOffset.load()));
    // 0: not settled; else the whole capture periods the pairing took, plus one.
    const int32_t leadPeriods = m_captureLeadPeriods.exchange(0);
    if (leadPeriods > 0)
        LogLine(L"WASAPI - capture periods between a fill and the packets it takes = %d",
                static_cast<int>(leadPeriods - 1));
    if (m_clocksDisagree.exchange(false))
        LogLine(L"WASAPI - the streams' clocks disagree by %d frames: the latencies take the streams as begun together",
                static_cast<int>(m_clockDisagreement.load()));
    if (m_capture.client)
        m_capture.client->Stop();
    if (m_render.client)
        m_render.client->Stop();
    return ASE_OK;
}

void CGrenlowWASAPI::StreamLoop(StreamSide side)
{
    if (side == StreamSide::Render)
        WasapiRenderLoop(*this);
    else
        WasapiCaptureLoop(*this);
}

CUnknown* CreateGrenlowWASAPI(IUnknown* outer, HRESULT* hr)
{
    return new (std::nothrow) CGrenlowWASAPI(outer, hr);
}
