#pragma once
// The Kernel Streaming driver object: the device's render and capture pins
// (process-wide, shared by every object of the process), run by two streaming
// threads that keep the run's requests in flight per direction.
#include <atomic>

#include "core/driver_object.h"

class CGrenlowKS : public CGrenlowDriver {
public:
    explicit CGrenlowKS(IUnknown* outer);
    ~CGrenlowKS() override;

    const wchar_t* AudioPathText() const override { return L"-KS"; }

protected:
    ASIOBool Init() override;
    ASIOError StartStreams(const KeepAlive& hold, FailureCause& why) override;
    ASIOError StopStreams(bool wasRunning) override;
    StreamTiming Timing() const override;
    bool IsReadyForBuffers() const override;
    void StreamLoop(StreamSide side) override;

private:
    void ReleaseDevice();

    // The requests in flight per direction of the run under way, read from
    // the settings file by start; 0 when none has started.
    std::atomic<int> m_runPackets{0};
};

// The class factory's creator under API mode 0.
CUnknown* CreateGrenlowKS(IUnknown* outer, HRESULT* hr);
