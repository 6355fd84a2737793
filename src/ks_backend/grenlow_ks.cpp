#include "ks_backend/grenlow_ks.h"

#include <atomic>
#include <new>

#include "base/boundary.h"
#include "diagnostics/log.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks_backend/ks_streaming.h"
#include "settings/control_panel.h"
#include "settings/setting.h"

namespace {

CControlPanel g_ksControlPanel;

// The object whose threads stream the device's pins. The pins are the
// process's, not an object's: a second object that started too would send
// its requests on the same pins, and its stop would stop the first one's
// stream.
std::atomic<CGrenlowKS*> g_streamingObject{nullptr};

}  // namespace

CGrenlowKS::CGrenlowKS(IUnknown* outer) : CGrenlowDriver(outer) { AddNotifyIcon(); }

CGrenlowKS::~CGrenlowKS()
{
    LogLine(L"KS - Destructor");
    // The threads run this object's bodies: they end before it goes. The pins
    // keep their state, as a host that releases without stop leaves them.
    running = false;
    EndStreamingThreads();
    ReleaseDevice();
}

void CGrenlowKS::ReleaseDevice()
{
    CGrenlowKS* self = this;
    g_streamingObject.compare_exchange_strong(self, nullptr);
}

bool CGrenlowKS::IsReadyForBuffers() const
{
    return g_pRenderPin != nullptr && g_pCapturePin != nullptr;
}

ASIOBool CGrenlowKS::init(void*)
{
    return Guarded(static_cast<ASIOBool>(ASIOFalse), [this] {
        const HostCall call(this);
        // From inside bufferSwitch while another call holds the host calls:
        // the pins are there, or nothing streams.
        if (!call.Held())
            return static_cast<ASIOBool>(IsReadyForBuffers() ? ASIOTrue : ASIOFalse);
        // Pins kept from an earlier object are checked: a device that left
        // and came back has new ones.
        if (g_streamingObject.load() == nullptr)
            ReleaseKsDeviceIfLost();
        FailureCause why;
        if ((g_pCapturePin == nullptr && !OpenCaptureDevice(&why)) ||
            (g_pRenderPin == nullptr && !OpenRenderDevice(&why))) {
            NoteFailure(L"init", why);
            return static_cast<ASIOBool>(ASIOFalse);
        }
        return static_cast<ASIOBool>(ASIOTrue);
    });
}

void CGrenlowKS::getDriverName(char* name) { CopyDriverName(name); }

ASIOError CGrenlowKS::start()
{
    return Guarded(static_cast<ASIOError>(ASE_NotPresent), [this] {
        // The host may release us inside the start-up calls: the reference
        // goes last, after the host calls are let go.
        const KeepAlive hold(this);
        const HostCall call(this);
        FailureCause why;
        const ASIOError result = StartStreaming(hold, why);
        if (result != ASE_OK)
            NoteFailure(L"start", why);
        return result;
    });
}

ASIOError CGrenlowKS::StartStreaming(const KeepAlive& hold, FailureCause& why)
{
    if (OnStreamingThread())
        return ASE_InvalidMode;  // from inside bufferSwitch: its own thread has not ended
    if (g_pRenderPin == nullptr || g_pCapturePin == nullptr) {
        SayWhy(&why, L"the device is not open (init did not find it)");
        return ASE_NotPresent;
    }
    if (running)
        return ASE_OK;  // already streaming: nothing to do
    // Threads left by a stop from inside bufferSwitch end first; one that
    // does not (stuck in the host's bufferSwitch) keeps the run from starting.
    if (!EndStreamingThreads()) {
        LogThreadLeft(L"start refused");
        return ASE_NotPresent;
    }
    CGrenlowKS* owner = nullptr;
    if (!g_streamingObject.compare_exchange_strong(owner, this) && owner != this) {
        SayWhy(&why, L"another driver object of this program streams the device");
        return ASE_NotPresent;
    }

    if (!captureQueue.Reserve(kKsCaptureQueueFrames)) {
        SayWhy(&why, L"out of memory for the capture queue");
        ReleaseDevice();
        return ASE_NotPresent;
    }
    ResetEvent(stopEvent.Get());
    running = true;
    if (!BeginStreaming(&hold))
        return ASE_OK;  // the host stopped (or started anew) inside the start-up calls

    CKsPin* pins[2] = {g_pRenderPin.get(), g_pCapturePin};
    for (CKsPin* pin : pins) {
        HRESULT hr = pin->SetPinState(KSSTATE_PAUSE);
        if (SUCCEEDED(hr))
            hr = pin->SetPinState(KSSTATE_RUN);
        if (FAILED(hr)) {
            SayWhy(&why, L"the device's %s pin did not start (hr 0x%08x): the device may be gone",
                   pin == g_pRenderPin.get() ? L"render" : L"capture", static_cast<unsigned>(hr));
            running = false;
            // A pin that refuses to run is most likely gone (the device was
            // unplugged): the pins are let go, so that the next init searches
            // again instead of answering ready for a device that is not there.
            // No other object streams them: this one holds the stream.
            ReleaseKsDevice();
            ReleaseDevice();
            return ASE_NotPresent;
        }
    }
    // Nothing captured in an earlier run may reach the inputs.
    const StreamTiming timing = KsStreamTiming();
    captureQueue.BeginRun(timing.LeadIn(), timing.BacklogBound());
    if (!StartRenderThread(THREAD_PRIORITY_TIME_CRITICAL) ||
        !StartCaptureThread(THREAD_PRIORITY_TIME_CRITICAL)) {
        SayWhy(&why, L"the streaming threads could not be started");
        stop();
        return ASE_NotPresent;
    }
    SetEvent(renderEvent.Get());
    SetEvent(captureEvent.Get());
    return ASE_OK;
}

ASIOError CGrenlowKS::stop()
{
    LogLine(L"KS - Stop");
    const HostCall call(this);
    if (!call.Held()) {
        // Inside the render thread's bufferSwitch while another host call
        // runs (it may be waiting for this thread): end without waiting.
        RequestStop();
        return ASE_OK;
    }
    EndCallsToHost();
    running = false;
    // Only the object that streams the pins moves them: another object's
    // stop (its disposeBuffers, say) must not end that stream.
    if (g_streamingObject.load() == this) {
        CKsPin* pins[2] = {g_pRenderPin.get(), g_pCapturePin};
        for (CKsPin* pin : pins) {
            if (pin != nullptr) {
                pin->SetPinState(KSSTATE_PAUSE);
                pin->SetPinState(KSSTATE_STOP);
            }
        }
    }
    if (!EndStreamingThreads()) {
        LogThreadLeft(L"stop returns without it");
        return ASE_OK;  // the pins stay this object's while the thread may use them
    }
    ReleaseDevice();
    return ASE_OK;
}

ASIOError CGrenlowKS::getLatencies(long* inputLatency, long* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    const StreamTiming timing = KsStreamTiming();
    *inputLatency = timing.InputLatency(bufferSize);
    *outputLatency = timing.OutputLatency(bufferSize);
    return ASE_OK;
}

ASIOError CGrenlowKS::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                    long* granularity)
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr ||
        granularity == nullptr)
        return ASE_InvalidParameter;
    int preferred = ReadSetting(kKeyDefSampleSize, kDefaultSampleSize);
    if (preferred < kKsMinBufferSize || preferred > kKsMaxBufferSize)
        preferred = kDefaultSampleSize;
    *minSize = kKsMinBufferSize;
    *maxSize = kKsMaxBufferSize;
    *preferredSize = preferred;
    *granularity = kKsGranularity;
    return ASE_OK;
}

ASIOError CGrenlowKS::controlPanel()
{
    LogLine(L"KS - controlPanel");
    return g_ksControlPanel.Show(static_cast<ISetting*>(this));
}

void CGrenlowKS::RenderThreadBody() { KsRenderThreadProc(this); }

void CGrenlowKS::CaptureThreadBody() { KsCaptureThreadProc(this); }

CUnknown* CreateGrenlowKS(IUnknown* outer, HRESULT*)
{
    return new (std::nothrow) CGrenlowKS(outer);
}
