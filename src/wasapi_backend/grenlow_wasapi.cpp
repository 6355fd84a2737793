#include "wasapi_backend/grenlow_wasapi.h"

#include <new>

#include "base/boundary.h"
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

}  // namespace

CGrenlowWASAPI::CGrenlowWASAPI(IUnknown* outer, HRESULT* hr)
    : CGrenlowDriver(outer, EventCreation::BackEnd),
      wasapiMode(WASAPI_MODE_EXCLUSIVE),
      renderChannelMask(kRenderChannelMask),
      captureChannelMask(kCaptureChannelMask)
{
    // No fallback to CreateEventW: without CreateEventExW (before Vista)
    // there is no WASAPI either.
    if (!CreateEventsEx()) {
        if (hr != nullptr)
            *hr = E_FAIL;
        return;
    }
    wasapiMode = ReadWASAPIMode();
    LogLine(L"WASAPIMode = %d", static_cast<int>(wasapiMode));
    AddNotifyIcon();
}

CGrenlowWASAPI::~CGrenlowWASAPI()
{
    LogLine(L"WASAPI - Destructor");
    RemoveNotifyIcon();
    // The threads use the clients: they end before the clients go. The
    // streams are not stopped first; releasing the clients ends them.
    running = false;
    EndStreamingThreads();
    captureClient.Reset();
    renderClient.Reset();
    stopEvent.Reset();
    captureEvent.Reset();
    renderEvent.Reset();
    // The common part frees the ring and the buffer blocks.
}

ASIOBool CGrenlowWASAPI::init(void*)
{
    return Guarded(static_cast<ASIOBool>(ASIOFalse), [this] {
        const HostCall call(this);
        // While streaming the threads hold the clients: discovery would pull
        // them away under them.
        if (!call.Held() || running || renderThread || captureThread)
            return static_cast<ASIOBool>(captureClient && renderClient ? ASIOTrue : ASIOFalse);
        const CMtaForCall apartment;
        // A discovery that fails keeps what an earlier one found.
        const bool wasReady = captureClient && renderClient;
        CComRef<IAudioClient> oldRender, oldCapture;
        oldRender.Swap(renderClient);
        oldCapture.Swap(captureClient);
        const uint32_t oldRenderMask = renderChannelMask;
        const uint32_t oldCaptureMask = captureChannelMask;
        FailureCause why;
        if (FindRenderEndpoint(this, &why) && FindCaptureEndpoint(this, &why))
            return static_cast<ASIOBool>(ASIOTrue);
        NoteFailure(L"init", why);
        if (!wasReady)
            return static_cast<ASIOBool>(ASIOFalse);
        renderClient.Swap(oldRender);
        captureClient.Swap(oldCapture);
        renderChannelMask = oldRenderMask;
        captureChannelMask = oldCaptureMask;
        return static_cast<ASIOBool>(ASIOFalse);
    });
}

void CGrenlowWASAPI::getDriverName(char* name) { CopyDriverName(name); }

ASIOError CGrenlowWASAPI::start()
{
    return Guarded(static_cast<ASIOError>(ASE_NotPresent), [this] {
        // The host may release us inside the start-up calls: the reference
        // goes last, after the host calls are let go.
        const KeepAlive hold(this);
        const HostCall call(this);
        const CMtaForCall apartment;  // a restart finds fresh clients
        FailureCause why;
        const ASIOError result = StartStreaming(hold, why);
        if (result != ASE_OK)
            NoteFailure(L"start", why);
        return result;
    });
}

ASIOError CGrenlowWASAPI::StartStreaming(const KeepAlive& hold, FailureCause& why)
{
    if (OnStreamingThread())
        return ASE_InvalidMode;  // from inside bufferSwitch: its own thread has not ended
    if (!captureClient || !renderClient) {
        SayWhy(&why, L"the device's endpoints are not open (init did not find them)");
        return ASE_NotPresent;
    }
    if (running)
        return ASE_OK;  // already streaming: the running streams go on untouched

    // Threads left by a stop from inside bufferSwitch end first; one that
    // does not (stuck in the host's bufferSwitch) keeps the run from starting.
    if (!EndStreamingThreads()) {
        LogThreadLeft(L"start refused");
        return ASE_NotPresent;
    }
    ResetEvent(stopEvent.Get());
    if (!OpenCaptureStream(this, &why) || !OpenRenderStream(this, &why))
        return ASE_NotPresent;

    if (!PrepareCaptureQueue()) {
        SayWhy(&why, L"the endpoints' buffers could not be read, or no memory for the capture queue");
        return ASE_NotPresent;
    }
    running = true;
    if (!BeginStreaming(&hold))
        return ASE_OK;  // the host stopped (or started anew) inside the start-up calls

    SetEvent(captureEvent.Get());
    SetEvent(renderEvent.Get());
    if (!StartCaptureThread(kKeepPriority) || !StartRenderThread(kKeepPriority)) {
        SayWhy(&why, L"the streaming threads could not be started");
        StopStreaming();
        return ASE_NotPresent;
    }
    return ASE_OK;
}

bool CGrenlowWASAPI::PrepareCaptureQueue()
{
    // Both streams are initialised: their buffers are known on this thread,
    // before the threads exist.
    UINT32 captureFrames = 0, renderFrames = 0;
    if (FAILED(captureClient->GetBufferSize(&captureFrames)) ||
        FAILED(renderClient->GetBufferSize(&renderFrames)) || captureFrames == 0 ||
        captureFrames > kMaxEndpointFrames || renderFrames == 0 || renderFrames > kMaxEndpointFrames)
        return false;
    uint32_t packet = captureFrames;
    if (wasapiMode == 0) {
        REFERENCE_TIME period = 0;
        packet = SUCCEEDED(captureClient->GetDevicePeriod(&period, nullptr)) && period > 0 &&
                         period <= kSharedCaptureDuration
                     ? FramesIn(period)
                     : kSharedPeriodFrames;
    }
    if (!captureQueue.Reserve(BlockFrames(captureFrames)))
        return false;
    const long inputBefore = CurrentTiming().InputLatency(bufferSize);
    const long outputBefore = CurrentTiming().OutputLatency(bufferSize);
    m_timing = WasapiStreamTiming(renderFrames, packet);
    m_timingBufferSize = bufferSize;
    captureQueue.BeginRun(m_timing.LeadIn(), m_timing.BacklogBound());
    captureDiscontinuities = 0;
    // A host that asked before start was told what the endpoints usually
    // make of this buffer size; these are not that.
    if (m_timing.InputLatency(bufferSize) != inputBefore ||
        m_timing.OutputLatency(bufferSize) != outputBefore)
        TellHostLatenciesChanged();
    return true;
}

StreamTiming CGrenlowWASAPI::CurrentTiming() const
{
    return m_timingBufferSize == bufferSize ? m_timing : ExpectedWasapiTiming(bufferSize, wasapiMode);
}

ASIOError CGrenlowWASAPI::stop()
{
    return Guarded(static_cast<ASIOError>(ASE_OK), [this] { return StopStreaming(); });
}

ASIOError CGrenlowWASAPI::StopStreaming()
{
    LogLine(L"WASAPI - Stop");
    const HostCall call(this);
    if (!call.Held()) {
        // Inside the render thread's bufferSwitch while another host call
        // runs (it may be waiting for this thread): end without waiting.
        RequestStop();
        return ASE_OK;
    }
    EndCallsToHost();
    const bool wasRunning = running.exchange(false);
    // A thread left by a stop from inside bufferSwitch is still waited for.
    if (!wasRunning && !renderThread && !captureThread)
        return ASE_OK;
    SetEvent(stopEvent.Get());
    if (!EndStreamingThreads()) {
        // The clients stay as they are while the thread may use them.
        LogThreadLeft(L"stop returns without it");
        return ASE_OK;
    }
    if (!wasRunning)
        return ASE_OK;
    ResetEvent(captureEvent.Get());
    ResetEvent(renderEvent.Get());
    const uint32_t discontinuities = captureDiscontinuities.exchange(0);
    if (discontinuities != 0)
        LogLine(L"WASAPI - capture discontinuities = %d", static_cast<int>(discontinuities));
    if (captureClient)
        captureClient->Stop();
    if (renderClient)
        renderClient->Stop();
    return ASE_OK;
}

ASIOError CGrenlowWASAPI::getLatencies(long* inputLatency, long* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    const StreamTiming timing = CurrentTiming();
    *inputLatency = timing.InputLatency(bufferSize);
    *outputLatency = timing.OutputLatency(bufferSize);
    return ASE_OK;
}

ASIOError CGrenlowWASAPI::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                        long* granularity)
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr ||
        granularity == nullptr)
        return ASE_InvalidParameter;
    int preferred = ReadSetting(kKeyDefSampleSize, kDefaultSampleSize);
    if (preferred < kWasapiMinBufferSize || preferred > kWasapiMaxBufferSize)
        preferred = kDefaultSampleSize;
    *minSize = kWasapiMinBufferSize;
    *maxSize = kWasapiMaxBufferSize;
    *preferredSize = preferred;
    *granularity = kWasapiGranularity;
    return ASE_OK;
}

ASIOError CGrenlowWASAPI::controlPanel()
{
    LogLine(L"WASAPI - controlPanel");
    return g_wasapiControlPanel.Show(static_cast<ISetting*>(this));
}

void CGrenlowWASAPI::RenderThreadBody() { WasapiRenderThreadProc(this); }

void CGrenlowWASAPI::CaptureThreadBody() { WasapiCaptureThreadProc(this); }

CUnknown* CreateGrenlowWASAPI(IUnknown* outer, HRESULT* hr)
{
    return new (std::nothrow) CGrenlowWASAPI(outer, hr);
}
