#pragma once
// The Kernel Streaming face of the simulated USB interface: the SetupAPI list
// of audio device interfaces, KS filters with their pins' property answers,
// KsCreatePin, pin states and stream requests completed through the caller's
// OVERLAPPED event, paced by a clock. While a KsDeviceSim lives, the driver's
// device calls (platform/device_calls.h) reach it instead of Win32; events,
// threads, OVERLAPPED records and waits stay real.
#include <windows.h>

#include <mmreg.h>
#include <setupapi.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct PinSpec {
    ULONG communication = KSPIN_COMMUNICATION_SINK;
    ULONG dataFlow = KSPIN_DATAFLOW_IN;
    std::vector<KSPIN_INTERFACE> interfaces;
    std::vector<KSPIN_MEDIUM> mediums;
    std::vector<KSDATARANGE_AUDIO> ranges;
    KSPIN_CINSTANCES instances = {1, 0};  // possible, current (current is kept by the simulator)
    GUID category = GUID_NULL;
    std::wstring name;
};

struct FilterSpec {
    std::vector<PinSpec> pins;
    std::vector<GUID> nodes;
};

// Whether an interface has an alias in a class, and its flags there.
struct AliasSpec {
    bool present = true;
    DWORD flags = SPINT_ACTIVE;
};

struct InterfaceSpec {
    std::wstring path;
    FilterSpec filter;
    AliasSpec render;
    AliasSpec capture;
};

// Building blocks of the usual answers.
KSPIN_INTERFACE StandardStreaming();
KSPIN_MEDIUM StandardMedium();
KSDATARANGE_AUDIO AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM);
// A streaming sink pin (render: data flow in; capture: out) with one PCM range.
PinSpec StreamingPin(ULONG dataFlow, ULONG maxChannels = 4, ULONG bits = 16,
                     ULONG rate = 44100);
// A bridge pin: the filter's connection to the physical jack.
PinSpec BridgePin(ULONG dataFlow, const GUID& category);

// The USB interface's filter: render sink 0, bridge out 1, bridge in 2, capture sink 3.
FilterSpec HolbrixFilter();
constexpr ULONG kHolbrixRenderPin = 0;
constexpr ULONG kHolbrixCapturePin = 3;
// An on-board stereo codec's render or capture filter.
FilterSpec CodecFilter(ULONG dataFlow);

// Interface paths with the device identity ("vid_XXXX&pid_XXXX" of the build).
std::wstring HolbrixPath(bool upperCase = false, const std::wstring& instance = L"5&1a2b3c4d&0&0000");
std::wstring CodecPath(const std::wstring& name);
// A path of exactly `chars` characters that contains the device identity.
std::wstring HolbrixPathOfLength(size_t chars);

// The system as the tests usually want it: the USB interface plus an on-board
// codec (render and capture filters) listed before it.
std::vector<InterfaceSpec> TypicalSystem();

enum class Clock {
    RealTime,  // 44100 frames per second of the performance counter
    Fast,      // as fast as the streams are fed: advances only while every running pin has a
               // request and its sender has given back every request it had out
};

// What a pin type of the device did, over all its instances.
struct StreamStats {
    uint64_t completed = 0;     // stream requests completed with data
    uint64_t frames = 0;        // frames played (render) or captured into requests
    uint64_t lateRequests = 0;  // render: requests that came after the device had run dry
    uint64_t starvedFrames = 0; // render: frames played as silence for want of a request
    uint64_t lostFrames = 0;    // capture: frames with no request to take them, or of one that failed
    uint64_t lostMidStream = 0; // capture: of those, after the pin's first request of its run
    uint64_t failedFrames = 0;  // render: frames of requests that failed, played as silence
    // Requests handed over again while the device still held them (their
    // header or overlapped record): refused, and each one printed.
    uint64_t resentPending = 0;
    std::vector<LONGLONG> completionTimes;  // performance-counter time of each completion
    // Now, over the pin's open instances:
    size_t queued = 0;    // requests the device holds
    size_t heldBack = 0;  // finished capture requests whose completion waits for the next one
};

// Fills one captured frame for device time `frame` (frames since the simulator began).
using CaptureGenerator = std::function<void(uint64_t frame, int16_t samples[4])>;
// The default capture signal: distinct, reproducible samples per frame and channel.
int16_t PatternSample(uint64_t frame, int channel);

class KsDeviceSim {
public:
    explicit KsDeviceSim(Clock clock = Clock::Fast);
    explicit KsDeviceSim(std::vector<InterfaceSpec> interfaces, Clock clock = Clock::Fast);
    ~KsDeviceSim();
    KsDeviceSim(const KsDeviceSim&) = delete;
    KsDeviceSim& operator=(const KsDeviceSim&) = delete;

    // --- the system's device interfaces (in SetupAPI order)
    void AddInterface(InterfaceSpec desc);
    void SetKsUserPresent(bool present);     // false: no ksuser.dll / no KsCreatePin
    void FailClassDevs(bool fail);           // SetupDiGetClassDevsW yields no set

    // --- faults on the property face (pinId ignored for filter-wide properties)
    // error 0 answers again; FailPinCreation likewise.
    void RefuseProperty(const std::wstring& path, ULONG pinId, ULONG property,
                        DWORD error = ERROR_NOT_FOUND);
    void SetPropertyAnswer(const std::wstring& path, ULONG pinId, ULONG property,
                           std::vector<BYTE> answer);
    void RefuseTopologyNodes(const std::wstring& path, DWORD error = ERROR_NOT_FOUND);
    void SetTopologyAnswer(const std::wstring& path, std::vector<BYTE> answer);
    // Property requests answer ERROR_IO_PENDING and complete from the clock thread.
    void PendPropertyRequests(bool pend);
    void RefuseStateChanges(DWORD error);  // 0: accept again
    void FailPinCreation(const std::wstring& path, ULONG pinId, DWORD error);
    void FailFilterOpen(const std::wstring& path, DWORD error);

    // --- faults on the stream face
    void FailStreamRequests(int count, DWORD error);  // the next `count` requests, at once
    // The next `count` render requests are taken, but fail when their turn
    // comes: their frames' time passes as silence (the device's clock does not
    // wait), then they complete with an error and nothing played.
    void FailPlayedRequests(int count);
    // The same for the next `count` capture requests: their frames are lost.
    void FailCapturedRequests(int count);
    // From the end of the request being filled, the next `frames` capture
    // frames find no request (the sender was late): lost, while the pin's
    // position runs on.
    void LoseCaptureFrames(uint64_t frames);
    // The render pin plays the next `frames` frames as silence though it
    // holds requests (it ran dry): its position stands meanwhile.
    void StarveRender(uint64_t frames);
    void HoldStreamRequests(bool hold);               // accepted, never completed by the device
    // The pins do not answer KSPROPERTY_AUDIO_POSITION.
    void RefuseStreamPositions(bool refuse);
    // The capture pin's sender is held up for `microseconds` right after each
    // run's first capture request was taken, before the call returns to it (a
    // thread the machine preempts there). Shorter than the request, so that
    // the pin loses nothing meanwhile.
    void HoldAfterFirstCaptureRequest(DWORD microseconds);
    // Pin state requests are accepted and kept, never completed and deaf to
    // CancelIo; false gives the kept ones back (applied), into whatever their
    // records are by then.
    void HoldStateChanges(bool hold);
    size_t HeldStateChanges() const;
    // Requests (stream requests, and kept state requests) given back into
    // memory their sender had let go (no-access or released pages, a closed
    // event).
    int CompletionsIntoFreedMemory() const;
    // Completes the request at `position` in the pin's queue at once, full
    // (capture: the pattern), out of the device's order; false when there is none.
    bool FinishQueuedRequest(const std::wstring& path, ULONG pinId, size_t position);
    // Capture requests finish in order but complete in pairs, the later first.
    void SwapCaptureCompletions(bool swap);
    // The device leaves: it drops out of SetupAPI, its pending requests fail
    // (ERROR_DEV_NOT_EXIST) and every later call on its handles fails.
    void Unplug(const std::wstring& path);
    // It comes back: listed and opened again; handles from before stay dead.
    void Replug(const std::wstring& path);

    // --- signals
    void SetCaptureGenerator(CaptureGenerator generator);
    // Capture returns what the render pin played `delayFrames` earlier (silence before).
    void SetLoopback(ULONG delayFrames);

    // --- what happened
    // false: the rendered stream, completion times and states set are no longer kept (long
    // runs that measure the driver's own memory).
    void SetRecording(bool record);
    std::vector<int16_t> Rendered(const std::wstring& path) const;  // samples of played requests
    StreamStats Stats(const std::wstring& path, ULONG pinId) const;
    // The slices of the requests the device holds for a pin, oldest first.
    std::vector<const void*> QueuedData(const std::wstring& path, ULONG pinId) const;
    std::vector<KSSTATE> StatesSet(const std::wstring& path, ULONG pinId) const;
    std::vector<BYTE> LastConnectRequest() const;  // KSPIN_CONNECT + FormatSize bytes
    ULONG PinCreations() const;
    ULONG CurrentInstances(const std::wstring& path, ULONG pinId) const;
    int OpenHandles() const;     // filter and pin handles not yet closed
    int OpenInfoSets() const;    // device information sets not yet destroyed
    ULONG PropertyRequests(const std::wstring& path, ULONG property) const;
    uint64_t DeviceFrame() const;  // the clock, in frames since the simulator began
    // Fast clock: how often device time moved on without a stream whose
    // sender had not given its requests back for kFastWaitMs (the machine held
    // it up that long, or it took them out of service); what that costs shows
    // in the streams' starved and lost frames.
    uint64_t UnansweredMoves() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace devsim
