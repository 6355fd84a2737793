#pragma once
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "asio/asio.h"
#include "base/buffer_sizes.h"
#include "device/frame_shape.h"
#include "base/unknown.h"
#include "core/capture_queue.h"
#include "base/handle.h"
#include "core/host_clock.h"
#include "core/host_switches.h"
#include "core/stream_latency.h"
#include "diagnostics/critsect.h"
#include "diagnostics/failure_cause.h"
#include "settings/isetting.h"

class CControlPanel;

enum class StreamSide { Render, Capture };

// How a back end's streaming threads run: at a thread priority, or (its
// streams being COM objects of the multithreaded apartment) registered with
// the multimedia scheduler as a "Pro Audio" task, which sets their priority.
struct ThreadStyle {
    int priority;       // without the task
    bool proAudioTask;  // and the apartment with it
};

// What sets one back end apart in the operations the common part answers.
struct BackEndTraits {
    const wchar_t* logPrefix;  // the start of its log lines: "KS", "WASAPI"
    BufferSizeRange bufferSizes;
    const wchar_t* createBuffersLogFormat;  // "%d" numChannels, "%d" size
    CControlPanel* controlPanel;            // one dialog per back end and process
    ThreadStyle threads;
};

// The driver object's common part. Hosts hold the IASIO face, which is the
// object's address: IASIO must stay the first base.
class CGrenlowDriver : public IASIO, public ISetting, public CUnknown {
public:
    static constexpr long kInputChannels = kFrameChannels;
    static constexpr long kOutputChannels = kFrameChannels;
    static constexpr int kMaxBuffers = 16;  // per direction
    static constexpr ASIOSampleRate kSampleRate = 44100.0;
    // getErrorMessage's text, its terminating zero included.
    static constexpr size_t kErrorTextBytes = 124;

    // Who makes the three events: the common part with CreateEventW (stopEvent,
    // captureEvent, renderEvent), or the back end itself (CreateEventsEx).
    enum class EventCreation { Common, BackEnd };

    CGrenlowDriver(IUnknown* outer, const BackEndTraits& traits,
                   EventCreation events = EventCreation::Common);
    ~CGrenlowDriver() override;

    // IUnknown on both faces: forwarded to the controlling object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    // ISetting
    HRESULT STDMETHODCALLTYPE GetDefSampleSize(int* size) override;
    HRESULT STDMETHODCALLTYPE SetDefSampleSize(int size) override;
    HRESULT STDMETHODCALLTYPE GetKSPackets(int* packets) override;
    HRESULT STDMETHODCALLTYPE SetKSPackets(int packets) override;
    HRESULT STDMETHODCALLTYPE GetKSLatencies(int bufferSize, int packets, long* input,
                                             long* output) override;

    // The IASIO operations. Each runs inside AtBoundary; the back end's part
    // of init, start, stop and getLatencies is its Init, StartStreams,
    // StopStreams and Timing.
    ASIOBool init(void* sysHandle) final;
    void getDriverName(char* name) final;
    ASIOError start() final;
    ASIOError stop() final;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) final;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) final;
    ASIOError controlPanel() final;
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

    // Render side: fills count device frames from the output buffers at
    // bufferPosition, moves the first capturedCount captured frames into the
    // input buffers (the inputs get silence for frames without one), and
    // hands each completed half to the host. While a run streams that is the
    // host-callback thread's work: the exchange goes on with the other half,
    // and waits only where the next half is one the host still holds (for
    // as long as `device` says it can go on; null: until the host gives it
    // back). A half the host is too late with plays as silence, its
    // captured frames are not delivered, and both are counted: the outputs
    // keep their place. Without a run (the frame mapping alone) bufferSwitch
    // is called here, in the middle of the fill. Answers the frames filled:
    // fewer than count only when the host ended streaming, and then the
    // transfer must not be sent. Real-time path.
    long ExchangeFrames(int16_t* frames, long count, const int16_t* captured, long capturedCount,
                        IDeviceBacklog* device = nullptr);

    // One device frame; captured is null when no captured frame is available.
    void ExchangeFrame(int16_t* frame, const int16_t* captured)
    {
        ExchangeFrames(frame, 1, captured, captured != nullptr ? 1 : 0);
    }

    // The driver name "ASIO Holbrix" in the system's ANSI code page, into a
    // host buffer of 32 characters (empty when it would not fit).
    static void CopyDriverName(char* name);

    // What a back end's streaming threads read of the run.
    bool IsRunning() const { return m_run.running.load(std::memory_order_acquire); }
    HANDLE StopEvent() const { return m_run.stopEvent.Get(); }
    HANDLE CaptureEvent() const { return m_run.captureEvent.Get(); }
    HANDLE RenderEvent() const { return m_run.renderEvent.Get(); }
    CCaptureQueue& CaptureQueue() { return m_run.captureQueue; }
    const CCaptureQueue& CaptureQueue() const { return m_run.captureQueue; }
    // The host's buffer size: the last createBuffers', kPreferredBufferSize before.
    long BufferSize() const { return m_prepared.bufferSize; }

    // True on this object's own render or capture thread, that is, inside the
    // host's bufferSwitch: nothing called there may wait for those threads.
    bool OnStreamingThread() const;

    // What the host was too late for in the last run (exact once its
    // threads have ended): frames played as silence in place of its outputs,
    // and halves it was never handed.
    struct HostLateness {
        uint64_t silencedFrames = 0;
        uint64_t missedSwitches = 0;
    };
    HostLateness HostLate() const
    {
        return {m_run.silencedFrames.load(std::memory_order_relaxed),
                m_run.missedSwitches.load(std::memory_order_relaxed)};
    }

    // A streaming thread lost its stream for good (the device went, a request
    // failed for good): asks the host, once per run, to stop and start again
    // (kAsioResetRequest, when the host takes it) and logs why. Any thread:
    // it waits for no driver thread, allocates nothing and starts no thread;
    // its one log line costs what every LogLine does (the log's lock, one
    // write), so a streaming thread calls it on its way out, not per buffer.
    void RequestHostReset(const wchar_t* why);

protected:
    class KeepAlive;

    // The back end's parts. Init is init's whole work (it takes the host
    // calls itself). Start is start's: by default the checks both back ends
    // make (not from inside bufferSwitch, ready, not already running, no
    // thread left from before), under the host calls, then StartStreams.
    // Stop is stop's: by default the log line and, under the host calls, no
    // further call to the host and the run's flag down, then StopStreams
    // (told whether the flag was up). Timing is what the streams hold, for
    // getLatencies.
    virtual ASIOBool Init() = 0;
    virtual ASIOError Start();
    virtual ASIOError StartStreams(const KeepAlive& hold, FailureCause& why) = 0;
    virtual ASIOError Stop();
    virtual ASIOError StopStreams(bool wasRunning) = 0;
    virtual StreamTiming Timing() const = 0;
    // The device is open: createBuffers and start may go on.
    virtual bool IsReadyForBuffers() const = 0;

    const BackEndTraits& Traits() const { return m_traits; }

    // The one boundary of every IASIO operation: what the body throws becomes
    // the operation's failure answer, and getErrorMessage says why (a host
    // cannot catch our exceptions, and one that crosses its frames ends it).
    template <class Result, class Body>
    Result AtBoundary(Result onFailure, Body&& body) noexcept
    {
        try {
            return body();
        } catch (...) {
            NoteBoundaryFailure();
            return onFailure;
        }
    }
    template <class Body>
    void AtBoundaryVoid(Body&& body) noexcept
    {
        try {
            body();
        } catch (...) {
            NoteBoundaryFailure();
        }
    }

    // Where sample blocks come from and go; a test may make them fail or fence
    // them. A class that overrides them gives its blocks back in its own
    // destructor (FreeAllBlocks), while its FreeBlock is still the one called.
    virtual int16_t* AllocateBlock(size_t samples);
    virtual void FreeBlock(int16_t* block);

    // Called by each back end's start before its streams run: the run's
    // position starts at 0, the run may ask for one reset again, and the host
    // is called again (the two start-up calls first, on start's thread).
    // Answers false when the host ended the run inside those calls (also by
    // releasing its last reference: `hold` is start's own), or started
    // another one there: start then has nothing more to do.
    bool BeginStreaming(const KeepAlive* hold = nullptr);

    // From here on the host is not called again until the next start, from
    // whichever thread: set first by every stop, so that nothing calls the
    // host once stop (or disposeBuffers, createBuffers, Release) returns.
    void EndCallsToHost() { m_callsToHostEnded.store(true, std::memory_order_release); }

    // Serialises the host calls that build or tear down the streams (init,
    // createBuffers, disposeBuffers, start, stop, the last Release): two host
    // threads at once would each do it over the other's. Recursive, so that
    // a call made inside the start-up bufferSwitch (on start's own thread)
    // goes in. On a streaming thread (a call from inside a streaming
    // bufferSwitch) it is only tried: the holder may be waiting for that very
    // thread to end. Never taken in the audio path.
    class HostCall {
    public:
        explicit HostCall(CGrenlowDriver* driver);
        ~HostCall();
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;
        bool Held() const { return m_held; }

    private:
        CGrenlowDriver* m_driver;
        bool m_held;
    };

    // What a stop from a streaming thread does when another thread holds the
    // host calls: no further call to the host, and both threads told to end.
    // Waits for nothing, closes nothing: the holder, or the next host call,
    // ends the threads and closes their handles.
    void RequestStop();

    // How long a host call waits for a streaming thread to end: it may be
    // inside the host's own bufferSwitch, which need not return.
    static constexpr DWORD kThreadEndWaitMs = 5000;

    // Hands a completed half to the host. Publishes the half's position and
    // time for getSamplePosition first, then calls bufferSwitchTimeInfo with
    // them when the host asked for time info at createBuffers, bufferSwitch
    // otherwise. Real-time path.
    void SwitchToHost(long half);
    void SwitchToHost(long half, const CHostClock::Reading& reading);

    // Tells a host that takes kAsioLatenciesChanged that getLatencies now
    // answers otherwise. Host thread.
    void TellHostLatenciesChanged();
    // The same from a streaming thread, which must not call into the host
    // for it: the host-callback thread tells it before its next bufferSwitch.
    void LatenciesChangedInRun() { m_latenciesChanged.store(true, std::memory_order_release); }

    // The back end's name at the start of its log lines: "KS", "WASAPI".
    const wchar_t* LogPrefix() const { return m_traits.logPrefix; }

    // The back end's own events: CreateEventExW, looked up in "Kernel32.dll"
    // at run time (systems before Vista lack it), makes captureEvent,
    // renderEvent and stopEvent in that order. Answers false, with no event
    // at all, when the function is missing or any event cannot be made.
    bool CreateEventsEx();

    // Creates one streaming thread (suspended); a test may make it fail.
    virtual HANDLE CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id);

    // Holds a reference for the length of a call that runs host code (the
    // start-up bufferSwitch calls), so that a Release there cannot delete the
    // object under the call.
    class KeepAlive {
    public:
        // Only the hold's own reference is left: the host released the object.
        bool OnlyOneLeft() const { return m_driver->References() <= 1; }

        explicit KeepAlive(CGrenlowDriver* driver) : m_driver(driver)
        {
            m_driver->NonDelegatingAddRef();
            ++m_driver->m_keepAlives;
        }
        ~KeepAlive()
        {
            // Counted out first: the release may delete the object.
            --m_driver->m_keepAlives;
            m_driver->NonDelegatingRelease();
        }
        KeepAlive(const KeepAlive&) = delete;
        KeepAlive& operator=(const KeepAlive&) = delete;

    private:
        CGrenlowDriver* m_driver;
    };

    // The back end's loop of one side's streaming thread: returns once
    // stopEvent is set (or at once, when it cannot stream at all).
    virtual void StreamLoop(StreamSide side) = 0;

    // Creates the side's streaming thread, styled as Traits().threads says,
    // running StreamLoop(side). The thread holds the DLL loaded until its
    // last instruction, so that an unload cannot pull its code away while it
    // finishes. False when the thread cannot be made.
    bool LaunchStreamingThread(StreamSide side);

    // The last step of a back end's start: both streaming threads, `first`
    // first. When either cannot be made, why says so and a whole stop ends
    // what the start began (a thread already running, the run, the streams).
    bool LaunchStreamingThreads(StreamSide first, FailureCause& why);

    // Ends both streaming threads (stopEvent set, waits up to
    // kThreadEndWaitMs) and closes their handles; a thread never started
    // counts as ended. Called on a streaming thread itself (from inside
    // bufferSwitch) it waits only for the other one: the caller's own thread
    // ends once the host call returns, and a later call from another thread
    // waits for it. Answers false, keeping the handles, when a thread did not
    // end in time: what it uses must then stay (see StreamingThreadLeft). The
    // destructor runs it too, but a back end whose threads use its own
    // members must run it in its own destructor, before those members go.
    bool EndStreamingThreads();

    // A streaming thread other than the caller's own is still there (a stop
    // that waited for it in vain).
    bool StreamingThreadLeft() const;

    // Logs that a streaming thread outlived the wait, and what is kept for it.
    void LogThreadLeft(const wchar_t* kept);

    // The last reference went. On a streaming thread (the host released the
    // object inside bufferSwitch) the object stops streaming and the thread
    // deletes it once its loop has ended; anywhere else it is deleted at once.
    void OnFinalRelease() override;

    // The run's flag, moved by the back ends' start and stop (and by
    // destructors: a host that releases without stop). StopRunning answers
    // whether it was set.
    void StartRunning() { m_run.running.store(true, std::memory_order_release); }
    bool StopRunning() { return m_run.running.exchange(false, std::memory_order_acq_rel); }

    // A streaming thread of this object exists (ended or not), its handle not
    // yet closed.
    bool HasStreamingThread() const
    {
        return m_run.renderThread || m_run.captureThread || m_run.hostThread;
    }

    // Closes the three events (a back end whose threads and streams are gone).
    void CloseEvents();

    // Copies text (cut to what getErrorMessage hands out) for getErrorMessage.
    void SetLastError(const char* text);

    void AddNotifyIcon();
    void UpdateNotifyIcon();
    void RemoveNotifyIcon();

    // Gives back the blocks of both directions (none are left to the frame exchange).
    void FreeAllBlocks();

    // A host call failed for the given cause: one log line ("<prefix> -
    // <call> failed: <cause>") and, from now on, getErrorMessage's text
    // (an unknown cause leaves both alone). Host threads.
    void NoteFailure(const wchar_t* call, const FailureCause& why);

private:
    long ReadDriverVersion();
    // The thrown exception being handled, said in getErrorMessage's words.
    void NoteBoundaryFailure() noexcept;
    ASIOError CreateHostBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                ASIOCallbacks* callbacks);
    ASIOError DisposeHostBuffers();
    ASIOError ReadBufferSizes(long* minSize, long* maxSize, long* preferredSize,
                              long* granularity) const;

    const BackEndTraits& m_traits;
    // The threads of a run: the back end's two, and the one that calls the host.
    enum class ThreadRole { Render, Capture, HostCalls };
    static DWORD WINAPI RenderThreadEntry(void* driver);
    static DWORD WINAPI CaptureThreadEntry(void* driver);
    static DWORD WINAPI HostThreadEntry(void* driver);
    static DWORD ThreadMain(CGrenlowDriver* driver, ThreadRole role);
    bool LaunchThread(ThreadRole role);
    // A run's thread of `role` at the priority the streaming threads run at.
    static int ThreadPriority(ThreadRole role, int streaming);
    // The host-callback thread's loop: each posted half to the host, in order.
    void HostCallLoop();
    // Render thread, at the start of a half's period in a run: waits for the
    // host to give the half back while the device can go on, then decides
    // what the period exchanges. False when streaming ended meanwhile.
    bool OpenPeriod(long half, IDeviceBacklog* device);
    // Hands a completed half to the host: posted to the host-callback thread
    // in a run, called here otherwise. False when streaming has ended.
    bool CompleteHalf(long half);
    // A threaded run's end: stopped, or no call to the host may come.
    bool RunEnded() const;

    class SampleBlocks;
    static bool CoversEveryChannel(const SampleBlocks& blocks);
    // What the host takes of time info and reset requests: asked once per
    // createBuffers, on the host's thread, never in the audio path.
    void AskHostWhatItTakes();
    void MoveOutputs(int16_t* frames, long position, long run) const;
    void MoveInputs(const int16_t* frames, long position, long run);
    void SilenceInputs(long position, long run);

    // The streaming thread that must delete the object when its loop ends (0: none).
    std::atomic<DWORD> m_deleteOnThread{0};

    // References the driver's own calls hold (KeepAlive): when the host's
    // Release leaves no more than these, the host has let go, and must not
    // be called again although the object lives on until they end.
    std::atomic<int> m_keepAlives{0};

    // Streaming threads started and not yet at their end; the object that
    // the host released while one of them ran on is deleted by the last one
    // (whoever claims the deletion first: that thread, or the release).
    std::atomic<int> m_liveThreads{0};
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_deletionClaimed{false};
    bool ClaimDeletion() { return !m_deletionClaimed.exchange(true); }

    CCritSect m_hostCalls;
    // Guards m_lastError: a host may ask from any thread while a call fails
    // on another.
    CCritSect m_errorLock;

    std::atomic<bool> m_callsToHostEnded{false};
    std::atomic<bool> m_latenciesChanged{false};
    unsigned m_runs = 0;  // host threads only, under the host calls

    // The position and time of the half last handed to the host.
    CHostClock m_hostClock;
    // Handed to bufferSwitchTimeInfo: written only by the thread that calls
    // the host, refilled whole for every call (the host may write into it).
    ASIOTime m_time = {};
    // The host's answers at createBuffers.
    std::atomic<bool> m_hostTakesTimeInfo{false};
    std::atomic<bool> m_hostTakesResetRequest{false};
    // Set by this run's first reset request.
    std::atomic<bool> m_resetRequested{false};
    // A streaming thread that could not have its scheduler task runs at this
    // priority; the first one of the object says so in the log.
    static constexpr int kFallbackPriority = THREAD_PRIORITY_TIME_CRITICAL;
    std::atomic<bool> m_schedulerFallbackLogged{false};

    // One direction's double blocks, each with the channel it serves: their
    // one owner, which gives every block back through FreeBlock exactly once.
    // The frame exchange reads them in place; nothing here allocates or
    // locks after createBuffers.
    class SampleBlocks {
    public:
        explicit SampleBlocks(CGrenlowDriver& driver) : m_driver(driver) {}
        ~SampleBlocks() { Free(); }
        SampleBlocks(const SampleBlocks&) = delete;
        SampleBlocks& operator=(const SampleBlocks&) = delete;

        long Count() const { return m_count; }
        bool Full() const { return m_count >= kMaxBuffers; }
        int16_t* Block(long j) const { return m_blocks[j]; }
        long Channel(long j) const { return m_channels[j]; }
        const long* Channels() const { return m_channels; }
        // Every entry got its block.
        bool Whole() const;

        // One more entry for channel, with a block of `samples` from
        // AllocateBlock: null when none could be had (the entry counts all
        // the same). What AllocateBlock throws leaves the entries as they were.
        int16_t* Add(long channel, size_t samples);
        // Gives every block back and forgets the channels. The count goes
        // first: a frame exchange that runs on after a host call (disposeBuffers
        // from inside bufferSwitch) sees no block at all.
        void Free();

    private:
        CGrenlowDriver& m_driver;
        long m_count = 0;
        long m_channels[kMaxBuffers] = {};
        int16_t* m_blocks[kMaxBuffers] = {};
    };

    // What createBuffers prepared for the host: its callbacks, the buffer
    // size, and one double block per chosen channel. disposeBuffers frees the
    // blocks and forgets the callbacks; the size stays for getLatencies.
    struct Prepared {
        explicit Prepared(CGrenlowDriver& driver) : inputs(driver), outputs(driver) {}

        ASIOCallbacks* callbacks = nullptr;
        long bufferSize = kPreferredBufferSize;  // until the host's first createBuffers
        SampleBlocks inputs;
        SampleBlocks outputs;
        // The four buffers of a direction are one per device channel, so the
        // frame exchange moves whole frames in one pass.
        bool outputsCoverFrame = false;
        bool inputsCoverFrame = false;
    };

    // What a run uses: the streaming threads, the events they wait on, the
    // capture queue between them and the place in the host's double buffer.
    // start fills it, stop ends the threads; the events live with the object.
    struct Run {
        std::atomic<bool> running{false};
        CHandle renderThread;
        std::atomic<DWORD> renderThreadId{0};
        CHandle captureThread;
        std::atomic<DWORD> captureThreadId{0};
        CHandle hostThread;
        std::atomic<DWORD> hostThreadId{0};
        CHandle stopEvent;
        CHandle captureEvent;
        CHandle renderEvent;
        long bufferPosition = 0;
        // The host-callback thread runs: completed halves go to it.
        bool hostCallsThreaded = false;
        CHostSwitches switches;
        // The render thread's own: the period being exchanged (counted from
        // the first after start's two calls), whether its half was the
        // exchange's at its start (live) and holds the host's outputs for it,
        // and the period each half's outputs were written for.
        uint64_t period = 0;
        bool periodOpen = false;
        bool periodLive = false;
        bool periodOutputs = false;
        uint64_t outputsFor[2] = {0, 1};
        std::atomic<uint64_t> silencedFrames{0};
        std::atomic<uint64_t> missedSwitches{0};
        // Written by the capture thread, read by the frame exchange; emptied
        // by start before the threads exist.
        CCaptureQueue captureQueue;
    };

    Prepared m_prepared{*this};
    Run m_run;
    // Answered by getErrorMessage: "Error" until a failure says why.
    char m_lastError[kErrorTextBytes] = "Error";

    HWND m_iconWindow = nullptr;
    NOTIFYICONDATAW m_iconData = {};

    // Reads and moves the state above for tests (tests/support).
    friend class CDriverInspector;
};
