#include "ks_backend/grenlow_ks.h"

#include <atomic>
#include <new>

#include "diagnostics/failure_cause.h"
#include "diagnostics/log.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks_backend/ks_streaming.h"
#include "settings/control_panel.h"
#include "settings/setting.h"

namespace {

CControlPanel g_ksControlPanel;

const BackEndTraits kKsTraits = {L"KS", kKsBufferSizes, L"KS - numChannels = %d, bufferSize = %d",
                                 &g_ksControlPanel, {THREAD_PRIORITY_TIME_CRITICAL, false}};

// The object whose threads stream the device's pins. The pins are the
// process's, not an object's: a second object that started too would send
// its requests on the same pins, and its stop would stop the first one's
// stream.
std::atomic<CGrenlowKS*> g_streamingObject{nullptr};

}  // namespace

CGrenlowKS::CGrenlowKS(IUnknown* outer) : CGrenlowDriver(outer, kKsTraits) { AddNotifyIcon(); }

CGrenlowKS::~CGrenlowKS()
{
    LogLine(L"KS - Destructor");
    // The threads run this object's bodies: they end before it goes. The pins
    // keep their state, as a host that releases without stop leaves them.
    StopRunning();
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

ASIOBool CGrenlowKS::Init()
{
    const HostCall call(this);
    // From inside bufferSwitch while another call holds the host calls:
    // the pins are there, or nothing streams.
    if (!call.Held())
        return IsReadyForBuffers() ? ASIOTrue : ASIOFalse;
    // Pins kept from an earlier object are checked: a device that left
    // and came back has new ones.
    if (g_streamingObject.load() == nullptr)
        ReleaseKsDeviceIfLost();
    FailureCause why;
    if ((g_pCapturePin == nullptr && !OpenCaptureDevice(&why)) ||
        (g_pRenderPin == nullptr && !OpenRenderDevice(&why))) {
        NoteFailure(L"init", why);
        return ASIOFalse;
    }
    return ASIOTrue;
}

ASIOError CGrenlowKS::StartStreams(const KeepAlive& hold, FailureCause& why)
{
    CGrenlowKS* owner = nullptr;
    if (!g_streamingObject.compare_exchange_strong(owner, this) && owner != this) {
        SayWhy(&why, L"another driver object of this program streams the device");
        return ASE_NotPresent;
    }

    if (!CaptureQueue().Reserve(kKsCaptureQueueFrames)) {
        SayWhy(&why, L"out of memory for the capture queue");
        ReleaseDevice();
        return ASE_NotPresent;
    }
    ResetEvent(StopEvent());
    m_runPackets = ReadKSPackets();
    StartRunning();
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
            StopRunning();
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
    const StreamTiming timing = KsStreamTiming(m_runPackets);
    CaptureQueue().BeginRun(timing.LeadIn(), timing.BacklogBound());
    if (!LaunchStreamingThreads(StreamSide::Render, why))
        return ASE_NotPresent;
    SetEvent(RenderEvent());
    SetEvent(CaptureEvent());
    return ASE_OK;
}

ASIOError CGrenlowKS::StopStreams(bool)
{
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
    // A thread that ended before it took its start signal leaves it set: the
    // next run's thread would be started twice.
    ResetEvent(RenderEvent());
    ResetEvent(CaptureEvent());
    ReleaseDevice();
    return ASE_OK;
}

StreamTiming CGrenlowKS::Timing() const
{
    // While a run streams, its own count; otherwise what the next start takes.
    const int running = m_runPackets.load();
    return KsStreamTiming(IsRunning() && running != 0 ? running : ReadKSPackets());
}

void CGrenlowKS::StreamLoop(StreamSide side)
{
    if (side == StreamSide::Render)
        KsRenderLoop(*this, m_runPackets);
    else
        KsCaptureLoop(*this, m_runPackets);
}

CUnknown* CreateGrenlowKS(IUnknown* outer, HRESULT*)
{
    return new (std::nothrow) CGrenlowKS(outer);
}
