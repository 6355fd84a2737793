#pragma once
// The WASAPI driver object: one audio client on the device's render endpoint
// and one on its capture endpoint, each an event-driven stream run by its own
// thread; the host is called from the host-callback thread (core).
#include <audioclient.h>

#include <atomic>
#include <cstdint>

#include "base/handle.h"
#include "core/driver_object.h"
#include "core/stream_latency.h"
#include "device/stream_format.h"
#include "settings/setting.h"
#include "wasapi_backend/wasapi_endpoint.h"

class CGrenlowWASAPI : public CGrenlowDriver {
public:
    // hr becomes E_FAIL when the events cannot be made (no CreateEventExW).
    CGrenlowWASAPI(IUnknown* outer, HRESULT* hr);
    ~CGrenlowWASAPI() override;

    const wchar_t* AudioPathText() const override
    {
        return m_mode == WASAPI_MODE_SHARED ? L"-WASAPI(S)" : L"-WASAPI(E)";
    }

    // What the streaming threads (and tests) read of the object. The share
    // mode is the settings file's when the object was made; a side's client is
    // null until init found its endpoint, and the object keeps the reference.
    WasapiMode Mode() const { return m_mode; }
    IAudioClient* Client(StreamSide side) const { return Endpoint(side).client.Get(); }
    uint32_t ChannelMask(StreamSide side) const { return Endpoint(side).channelMask; }
    // Set by the capture thread each time it has queued what the endpoint
    // held: the exclusive render thread waits on it for the frames a fill needs.
    HANDLE CapturedEvent() const { return m_capturedEvent.Get(); }
    // A capture packet flagged as a discontinuity; capture thread only.
    void CountCaptureDiscontinuity() { m_captureDiscontinuities.fetch_add(1, std::memory_order_relaxed); }
    // Frames the capture endpoint lost, given to the inputs as silence; capture thread only.
    void CountCaptureLoss(uint32_t frames) { m_captureLostFrames.fetch_add(frames, std::memory_order_relaxed); }
    // How full the render thread keeps its endpoint buffer: what start
    // found the streams to hold (the whole buffer in exclusive mode).
    uint32_t RenderFill() const { return m_timing.renderLead; }

    // Where the two streams stand on the endpoints' clocks, once per run:
    // the capture thread notes its first packet's place in its stream and
    // the time it was captured (100 ns units of the performance counter),
    // and the render thread, reading its stream's clock, says how far apart
    // the streams began (see StreamTiming::startOffset).
    void NoteCaptureClock(uint64_t position, uint64_t time100ns);
    bool CaptureClock(uint64_t& position, uint64_t& time100ns) const;
    void SetStartOffset(int32_t frames);
    // The clocks put the streams' beginnings too far apart to be believed.
    void NoteClocksDisagree(int32_t frames);
    // Render thread. The capture queue's run begins paired the most whole
    // capture periods apart the fills may need (kMostLeadPeriods), until the
    // render thread sees how many they do: SettleCaptureLead, once per run,
    // while the lead-in lasts. CaptureLeadIn is the lead-in with that many.
    static constexpr int32_t kMostLeadPeriods = 4;
    bool CaptureLeadSettled() const { return m_captureLeadSettled; }
    uint32_t CaptureLeadIn(int32_t periods) const
    {
        return m_timing.LeadIn() + static_cast<uint32_t>(periods) * m_capturePacket;
    }
    void SettleCaptureLead(int32_t periods);

protected:
    ASIOBool Init() override;
    ASIOError StartStreams(const KeepAlive& hold, FailureCause& why) override;
    ASIOError StopStreams(bool wasRunning) override;
    StreamTiming Timing() const override;
    bool IsReadyForBuffers() const override { return m_capture.client && m_render.client; }
    void StreamLoop(StreamSide side) override;

private:
    ASIOError OpenStreams(const KeepAlive& hold, FailureCause& why);
    bool PrepareCaptureQueue();
    const WasapiEndpoint& Endpoint(StreamSide side) const
    {
        return side == StreamSide::Render ? m_render : m_capture;
    }

    // Filled by discovery (init, and set-up when a used client must be
    // replaced), used by set-up and the threads.
    WasapiEndpoint m_render{kRenderChannelMask};
    WasapiEndpoint m_capture{kCaptureChannelMask};
    WasapiMode m_mode = WASAPI_MODE_EXCLUSIVE;
    CHandle m_capturedEvent;
    // Counted by the capture thread, read by stop.
    std::atomic<uint32_t> m_captureDiscontinuities{0};
    std::atomic<uint64_t> m_captureLostFrames{0};

    std::atomic<bool> m_captureClockNoted{false};
    std::atomic<uint64_t> m_captureClockPosition{0};
    std::atomic<uint64_t> m_captureClockTime{0};
    std::atomic<int32_t> m_startOffset{0};
    // What the run's clocks said, logged by stop (not from the audio path).
    std::atomic<bool> m_startMeasured{false};
    std::atomic<bool> m_clocksDisagree{false};
    std::atomic<int32_t> m_clockDisagreement{0};

    // What the streams of the last start held, found for m_timingBufferSize;
    // for any other buffer size the latencies come from the size and mode.
    StreamTiming m_timing;
    long m_timingBufferSize = 0;
    // The run's capture packet, and the pairing's settling: the frames of
    // the whole capture periods it took beyond m_timing (set by the render
    // thread, read by getLatencies, kept past stop), and for stop's log the
    // periods + 1 (0: not settled).
    uint32_t m_capturePacket = 0;
    bool m_captureLeadSettled = true;
    std::atomic<uint32_t> m_captureLeadExtra{0};
    std::atomic<int32_t> m_captureLeadPeriods{0};
    // The exclusive streams' periods as discovery found the endpoints.
    uint32_t m_renderPeriod = 0;
    uint32_t m_capturePeriod = 0;
};

// The class factory's creator under API mode 1.
CUnknown* CreateGrenlowWASAPI(IUnknown* outer, HRESULT* hr);
