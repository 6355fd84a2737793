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

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError controlPanel() override;

    const wchar_t* AudioPathText() const override
    {
        return wasapiMode == 0 ? L"-WASAPI(S)" : L"-WASAPI(E)";
    }

    static constexpr long kWasapiMinBufferSize = 192;
    static constexpr long kWasapiMaxBufferSize = 1024;
    static constexpr long kWasapiGranularity = 32;

    // The fields of this back end, shared with its discovery, set-up and threads.
    CComRef<IAudioClient> captureClient;
    CComRef<IAudioClient> renderClient;
    int32_t wasapiMode;
    uint32_t renderChannelMask;
    uint32_t captureChannelMask;

    // Counted by the capture thread, read by stop.
    std::atomic<uint32_t> captureDiscontinuities{0};

protected:
    bool IsReadyForBuffers() const override { return captureClient && renderClient; }
    long MinBufferSize() const override { return kWasapiMinBufferSize; }
    const wchar_t* CreateBuffersLogFormat() const override
    {
        return L"WASAPI - numChannels = %d, bufferSize = %d";
    }
    const wchar_t* LogPrefix() const override { return L"WASAPI"; }
    void RenderThreadBody() override;
    void CaptureThreadBody() override;

private:
    ASIOError StartStreaming(const KeepAlive& hold, FailureCause& why);
    ASIOError StopStreaming();
    bool PrepareCaptureQueue();
    StreamTiming CurrentTiming() const;

    // What the streams of the last start held, found for m_timingBufferSize;
    // for any other buffer size the latencies come from the size and mode.
    StreamTiming m_timing;
    long m_timingBufferSize = 0;
};

// The class factory's creator under API mode 1.
CUnknown* CreateGrenlowWASAPI(IUnknown* outer, HRESULT* hr);
