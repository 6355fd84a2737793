#pragma once
// The WASAPI driver object: one audio client on the device's render endpoint
// and one on its capture endpoint, each an event-driven stream run by its own
// thread; the render thread calls the host.
#include <audioclient.h>

#include <cstdint>

#include "core/driver_object.h"
#include "core/stream_latency.h"
#include "wasapi_backend/com_holders.h"

class CGrenlowWASAPI : public CGrenlowDriver {
public:
    // hr becomes E_FAIL when the events cannot be made (no CreateEventExW).
    CGrenlowWASAPI(IUnknown* outer, HRESULT* hr);
    ~CGrenlowWASAPI() override;

    const wchar_t* AudioPathText() const override
    {
        return wasapiMode == 0 ? L"-WASAPI(S)" : L"-WASAPI(E)";
    }

    // The fields of this back end, shared with its discovery, set-up and threads.
    CComRef<IAudioClient> captureClient;
    CComRef<IAudioClient> renderClient;
    int32_t wasapiMode;
    uint32_t renderChannelMask;
    uint32_t captureChannelMask;

    // Counted by the capture thread, read by stop.
    std::atomic<uint32_t> captureDiscontinuities{0};

protected:
    ASIOBool Init() override;
    ASIOError StartStreams(const KeepAlive& hold, FailureCause& why) override;
    ASIOError StopStreams(bool wasRunning) override;
    StreamTiming Timing() const override;
    bool IsReadyForBuffers() const override { return captureClient && renderClient; }
    void StreamLoop(StreamSide side) override;

private:
    ASIOError OpenStreams(const KeepAlive& hold, FailureCause& why);
    bool PrepareCaptureQueue();

    // What the streams of the last start held, found for m_timingBufferSize;
    // for any other buffer size the latencies come from the size and mode.
    StreamTiming m_timing;
    long m_timingBufferSize = 0;
};

// The class factory's creator under API mode 1.
CUnknown* CreateGrenlowWASAPI(IUnknown* outer, HRESULT* hr);
