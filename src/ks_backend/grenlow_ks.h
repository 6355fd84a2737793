#pragma once
// The Kernel Streaming driver object: the device's render and capture pins
// (process-wide, shared by every object of the process), run by two streaming
// threads that keep sixteen requests in flight per direction.
#include "core/driver_object.h"

class CGrenlowKS : public CGrenlowDriver {
public:
    explicit CGrenlowKS(IUnknown* outer);
    ~CGrenlowKS() override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError controlPanel() override;

    const wchar_t* AudioPathText() const override { return L"-KS"; }

protected:
    bool IsReadyForBuffers() const override;
    long MinBufferSize() const override { return kKsMinBufferSize; }
    const wchar_t* CreateBuffersLogFormat() const override
    {
        return L"KS - numChannels = %d, bufferSize = %d";
    }
    const wchar_t* LogPrefix() const override { return L"KS"; }
    void RenderThreadBody() override;
    void CaptureThreadBody() override;

private:
    static constexpr long kKsMinBufferSize = 128;
    static constexpr long kKsMaxBufferSize = 1024;
    static constexpr long kKsGranularity = 32;

    ASIOError StartStreaming(const KeepAlive& hold, FailureCause& why);
    void ReleaseDevice();
};

// The class factory's creator under API mode 0.
CUnknown* CreateGrenlowKS(IUnknown* outer, HRESULT* hr);
