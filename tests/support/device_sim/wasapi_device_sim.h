#pragma once
// The WASAPI face of the simulated USB interface: the MMDevice endpoints (a
// collection in a fixed order, property stores with the endpoint GUID and the
// device format), IAudioClient in shared and exclusive mode with its rules,
// render and capture clients paced by a clock, the DirectSound description
// that names the device interface behind an endpoint, and the scheduler
// registration. While a WasapiDeviceSim lives, the driver's WASAPI device
// calls reach it; events, threads and COM itself stay real.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_sim/ks_device_sim.h"

namespace devsim {

struct EndpointSpec {
    EDataFlow flow = eRender;
    std::wstring id;
    std::wstring guidText;       // PKEY_AudioEndpoint_GUID; empty: the property is missing
    std::wstring interfacePath;  // what the DirectSound description names
    DWORD state = DEVICE_STATE_ACTIVE;
    bool hasDeviceFormat = true;  // PKEY_AudioEngine_DeviceFormat present
    DWORD deviceMask = 0;         // its channel mask
    ULONG deviceFormatBytes = sizeof(WAVEFORMATEXTENSIBLE);  // blob size (shorter: cut)
};

// The device's endpoints (render "holbrix-out", capture "holbrix-in") behind
// an on-board codec's pair, with the given masks in their device formats.
std::vector<EndpointSpec> TypicalEndpoints(DWORD renderMask = 0x3300, DWORD captureMask = 0x0F00);
std::wstring EndpointGuidText(int n);  // "{...}" distinct per n

// How the DirectSound description answers.
enum class DescriptionAnswer {
    Normal,            // record, then the three strings behind it
    OutsideStrings,    // the strings in the handler's own memory
    NullStrings,       // every string member null
    Unterminated,      // the interface string runs to the buffer's end with no terminator
    ZeroSize,          // the size probe answers 0 bytes
    HugeSize,          // the size probe claims 2 GiB
};

struct InitializeCall {
    std::wstring endpoint;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    LONGLONG duration;
    LONGLONG periodicity;
    DWORD channelMask;
    HRESULT result;
};

struct RenderPacket {
    UINT32 frames;
    bool silent;
};

struct EndpointStats {
    uint64_t events = 0;         // data events signalled
    uint64_t missedEvents = 0;   // events signalled while the previous one was unanswered
    uint64_t starvedFrames = 0;  // render: frames played as silence for want of data
    uint64_t lateFrames = 0;     // render: frames queued after the loopback had heard their time
    uint64_t lostFrames = 0;     // capture: frames with no room in the endpoint buffer
    uint64_t droppedFrames = 0;  // capture: frames of the packets LoseCapturePackets names
    std::vector<LONGLONG> eventTimes;  // performance-counter time of each event
};

class WasapiDeviceSim {
public:
    explicit WasapiDeviceSim(Clock clock = Clock::Fast);
    WasapiDeviceSim(std::vector<EndpointSpec> endpoints, Clock clock = Clock::Fast);
    ~WasapiDeviceSim();
    WasapiDeviceSim(const WasapiDeviceSim&) = delete;
    WasapiDeviceSim& operator=(const WasapiDeviceSim&) = delete;

    // --- the system
    void AddEndpoint(EndpointSpec desc);
    // The endpoint disappears: it leaves the collections, and every call on
    // its clients answers AUDCLNT_E_DEVICE_INVALIDATED.
    void RemoveEndpoint(const std::wstring& id);
    // It comes back as a new endpoint of the same id in the same place; the
    // clients of the removed one stay invalidated.
    void RestoreEndpoint(const std::wstring& id);
    void FailEnumerator(HRESULT hr);                // 0: create again
    void SetDirectSoundPresent(bool present);
    void SetDescriptionAnswer(DescriptionAnswer answer);
    void SetSchedulerPresent(bool present);          // false: registration fails

    // --- the clients
    void SetBufferFrames(EDataFlow flow, UINT32 frames);  // 0: from the durations
    void SetFormatAnswer(EDataFlow flow, HRESULT hr);     // IsFormatSupported; S_FALSE comes with a closest match
    void FailInitialize(EDataFlow flow, HRESULT hr);      // 0: accept again
    // Shared-mode Initialize with a non-zero periodicity answers E_INVALIDARG,
    // as systems that hold to the documented 0 do.
    void RefuseSharedPeriodicity(bool refuse);
    // Exclusive Initialize answers AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED for a
    // buffer that is no multiple of `frames` (0: any size goes).
    void SetExclusiveAlignment(UINT32 frames);
    // Exclusive periods shorter than this are refused (AUDCLNT_E_INVALID_DEVICE_PERIOD); 0: any.
    void SetExclusiveShortestPeriod(UINT32 frames);
    void FailGetBuffer(EDataFlow flow, int count, HRESULT hr);
    // The render client's release number `release` of each run (counting
    // releases of frames from its Start, 1 the first) holds its caller for
    // `ms` before it takes the frames: a thread the machine holds up inside
    // a fill, past the period boundary the fill was meant for.
    void HoldRenderRelease(uint64_t release, DWORD ms);
    // The same for the render client's GetCurrentPadding call number `call`
    // of each run, before it answers: a thread the machine wakes late.
    void HoldRenderPadding(uint64_t call, DWORD ms);
    void DelayCaptureService(DWORD ms);                    // GetService of capture clients waits
    void SetSilentCapturePackets(uint64_t first, uint64_t count);  // packet numbers flagged silent
    // Capture packets the endpoint loses: their frames never come, and the
    // next packet is flagged as a discontinuity (its position says how many).
    void LoseCapturePackets(uint64_t first, uint64_t count);

    // --- signals
    void SetCaptureGenerator(CaptureGenerator generator);
    void SetLoopback(ULONG delayFrames);  // capture returns what the render endpoint played
    // A capture stream begins this many device frames after its Start (its
    // packets' positions and times say so); render streams begin at theirs.
    void SetCaptureStartDelay(uint64_t frames);

    // --- what happened
    // false: what was rendered and played, the packets and the event times
    // are no longer kept (long runs that measure the driver's own memory).
    void SetRecording(bool record);
    std::vector<int16_t> Rendered() const;         // every released render buffer, silence as zeros
    std::vector<RenderPacket> RenderPackets() const;
    std::vector<int16_t> Played() const;           // what the render endpoint played, in device time
    uint64_t CaptureFramesMade() const;            // device frames the capture endpoint produced
    std::vector<InitializeCall> Initializes() const;
    EndpointStats Stats(EDataFlow flow) const;
    int LiveObjects() const;        // simulated COM objects not yet released
    int Activations() const;        // IAudioClient objects activated
    int DirectSoundLoaded() const;  // loads not yet freed
    int Registrations() const;      // scheduler registrations not yet reverted
    UINT32 BufferFrames(EDataFlow flow) const;  // of the last initialised client
    uint64_t DeviceFrame() const;
    // Fast clock: how often device time moved on without a stream that had
    // not answered its event for kFastWaitMs.
    uint64_t UnansweredMoves() const;
    // Real-time clock: how often device time stood while the machine held
    // the simulation's own clock thread up past a whole period.
    uint64_t ClockStalls() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace devsim
