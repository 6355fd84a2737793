#pragma once
// A stand-in back end for the common driver object: it supplies the points
// where CGrenlowKS and CGrenlowWASAPI differ, in either form, and streams
// nothing itself (tests drive the frame exchange).
#include "core/driver_object.h"

enum class BackendForm { KernelStreaming, WasapiShared, WasapiExclusive };

class CTestDriver : public CGrenlowDriver {
public:
    explicit CTestDriver(BackendForm form, IUnknown* outer = nullptr);
    ~CTestDriver() override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError controlPanel() override;

    const wchar_t* AudioPathText() const override;

    // Test controls.
    bool ready = true;         // the back end's "ready" point of createBuffers
    int failAllocationAt = -1; // the n-th block allocation (0-based) fails
    int allocations = 0;
    int stopCalls = 0;

    using CGrenlowDriver::BeginStreaming;

protected:
    bool IsReadyForBuffers() const override { return ready; }
    long MinBufferSize() const override;
    const wchar_t* CreateBuffersLogFormat() const override;
    int16_t* AllocateBlock(size_t samples) override;

private:
    BackendForm m_form;
};

// Creates a test driver object and hands back its IASIO face with one reference.
IASIO* CreateTestDriver(BackendForm form);
