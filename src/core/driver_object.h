#pragma once
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "asio/asio.h"
#include "base/unknown.h"
#include "core/handle.h"
#include "settings/isetting.h"

// The driver object's common part. Hosts hold the IASIO face, which is the
// object's address: IASIO must stay the first base.
class CGrenlowDriver : public IASIO, public ISetting, public CUnknown {
public:
    static constexpr long kInputChannels = 4;
    static constexpr long kOutputChannels = 4;
    static constexpr int kMaxBuffers = 16;  // per direction
    static constexpr int kFrameChannels = 4;
    static constexpr ASIOSampleRate kSampleRate = 44100.0;

    explicit CGrenlowDriver(IUnknown* outer);
    ~CGrenlowDriver() override;

    // IUnknown on both faces: forwarded to the controlling object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    // ISetting
    HRESULT STDMETHODCALLTYPE GetDefSampleSize(int* size) override;
    HRESULT STDMETHODCALLTYPE SetDefSampleSize(int size) override;

    // The common IASIO operations.
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // The tooltip's audio-path piece: "-KS", "-WASAPI(S)", "-WASAPI(E)".
    virtual const wchar_t* AudioPathText() const = 0;

    // Render side, once per device frame: copies the output samples at
    // bufferPosition into frame, the captured frame (or nothing) into the input
    // buffers, and calls bufferSwitch when a half is complete. Real-time path.
    inline void ExchangeFrame(int16_t* frame, const int16_t* captured);

protected:
    // The back-end points of createBuffers.
    virtual bool IsReadyForBuffers() const = 0;
    virtual long MinBufferSize() const = 0;
    virtual const wchar_t* CreateBuffersLogFormat() const = 0;  // "%d" numChannels, "%d" size

    // Where sample blocks come from; a test may make it fail.
    virtual int16_t* AllocateBlock(size_t samples);

    // Called by each back end's start before its streams run.
    void BeginStreaming();

    // Ends both streaming threads (stopEvent set, waits without time limit)
    // and closes their handles; a thread never started counts as ended. The
    // destructor runs it too, but a back end whose threads use its own members
    // must run it in its own destructor, before those members go.
    void EndStreamingThreads();

    void AddNotifyIcon();
    void UpdateNotifyIcon();
    void RemoveNotifyIcon();

    static void FreeBlocks(int16_t** blocks, long& count);

public:
    // The common fields, shared with the back ends' streaming threads.
    std::string errorMessage;
    ASIOCallbacks* callbacks;
    long inputChannels[kMaxBuffers];
    long outputChannels[kMaxBuffers];
    long bufferSize;
    long inputCount;
    long outputCount;
    int16_t* inputBuffers[kMaxBuffers];
    int16_t* outputBuffers[kMaxBuffers];
    std::atomic<bool> running;
    CHandle renderThread;
    DWORD renderThreadId;
    CHandle captureThread;
    DWORD captureThreadId;
    CHandle stopEvent;
    long bufferPosition;
    CHandle captureEvent;
    CHandle renderEvent;
    int16_t* captureRing;
    uint32_t captureRingBytes;
    std::atomic<int32_t> captureWritePos;
    std::atomic<int32_t> captureReadPos;

    HWND iconWindow;
    NOTIFYICONDATAW iconData;
};

inline void CGrenlowDriver::ExchangeFrame(int16_t* frame, const int16_t* captured)
{
    const long position = bufferPosition;
    for (long j = 0; j < outputCount; ++j) {
        const int16_t* block = outputBuffers[j];
        if (block != nullptr)
            frame[outputChannels[j]] = block[position];
    }
    if (captured != nullptr) {
        for (long j = 0; j < inputCount; ++j) {
            int16_t* block = inputBuffers[j];
            if (block != nullptr)
                block[position] = captured[inputChannels[j]];
        }
    }
    const long next = position + 1;
    if (next == bufferSize) {
        bufferPosition = next;
        if (callbacks != nullptr)
            callbacks->bufferSwitch(0, ASIOTrue);
    } else if (next == 2 * bufferSize) {
        bufferPosition = 0;
        if (callbacks != nullptr)
            callbacks->bufferSwitch(1, ASIOTrue);
    } else {
        bufferPosition = next;
    }
}
