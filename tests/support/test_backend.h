#pragma once
// A stand-in back end for the common driver object: it supplies the points
// where CGrenlowKS and CGrenlowWASAPI differ, in either form. Its start runs a
// render thread paced like a device (one 44-frame packet per tick) that fills
// each packet through the frame exchange with generated captured frames;
// tests may also drive the frame exchange themselves without start.
#include <atomic>
#include <set>

#include "core/driver_object.h"

enum class BackendForm { KernelStreaming, WasapiShared, WasapiExclusive };

class CTestDriver : public CGrenlowDriver {
public:
    static constexpr long kPacketFrames = 44;

    explicit CTestDriver(BackendForm form, IUnknown* outer = nullptr,
                         EventCreation events = EventCreation::Common);
    ~CTestDriver() override;

    const wchar_t* AudioPathText() const override;

    // Test controls.
    bool ready = true;          // the back end's "ready" point of createBuffers
    int failAllocationAt = -1;  // the n-th block allocation (0-based) fails
    int allocations = 0;
    int stopCalls = 0;
    int throwAllocationAt = -1;  // the n-th block allocation (0-based) throws std::bad_alloc
    bool fenceBlocks = false;   // blocks end at a no-access page: an overrun faults at once
    // What went through the block seam, when a test keeps count (host
    // threads only; it outlives the object).
    struct BlockLedger {
        std::set<const int16_t*> live;  // handed out, not yet given back
        int handedOut = 0;
        int givenBack = 0;
        int unknownFrees = 0;  // a block never handed out, or given back twice
    };
    BlockLedger* ledger = nullptr;
    DWORD tickMs = 1;           // render pacing; 0 runs as fast as possible
    // False: start launches no thread, and the test drives the frame
    // exchange itself (bufferSwitch then comes in the fill, on its thread).
    bool launchThreads = true;
    bool failThreadCreation = false;  // CreateThread refuses the streaming threads
    // When set: start, its render thread launched, waits for this event
    // (up to 10 s) before it returns, as a start held up by the machine does.
    HANDLE holdStartAfterLaunch = nullptr;
    // From this many filled packets on, the render thread reports its stream
    // lost after every packet and streams on (-1: never).
    long loseStreamAfter = -1;

    // What the render thread did: packets filled, and the last filled packet.
    std::atomic<long> packetsFilled{0};
    // Captured frame n carries sample (n * 4 + channel) & 0x7fff.
    static int16_t CapturedSample(long frame, long channel);

    // The back end's parts (Init, Start, Stop, Timing) throw; the block
    // allocation throws std::bad_alloc.
    bool partsThrow = false;
    bool allocationThrows = false;

    // Live CTestDriver objects in this process.
    static std::atomic<int> liveObjects;

    using CGrenlowDriver::BeginStreaming;
    using CGrenlowDriver::CreateEventsEx;
    using CGrenlowDriver::RequestHostReset;
    using CGrenlowDriver::SetLastError;

protected:
    ASIOBool Init() override;
    ASIOError Start() override;
    ASIOError StartStreams(const KeepAlive& hold, FailureCause& why) override;
    ASIOError Stop() override;
    ASIOError StopStreams(bool wasRunning) override;
    StreamTiming Timing() const override;
    bool IsReadyForBuffers() const override { return ready; }
    int16_t* AllocateBlock(size_t samples) override;
    void FreeBlock(int16_t* block) override;
    void StreamLoop(StreamSide side) override;
    HANDLE CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id) override;

private:
    void ThrowIfAsked() const;

    BackendForm m_form;
    long m_capturedFrames = 0;  // render thread only
};

// Creates a test driver object and hands back its IASIO face with one reference.
IASIO* CreateTestDriver(BackendForm form);
