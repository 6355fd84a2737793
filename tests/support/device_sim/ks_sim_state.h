#pragma once
// The Kernel Streaming face's insides, shared by its files: the records of
// the simulated devices, their pins, handles and requests, and the state of
// the whole face. ks_device_sim.cpp holds the public face, ks_sim_setupapi.cpp
// the SetupAPI lists, ks_sim_handles.cpp the handles and pin creation,
// ks_sim_properties.cpp the property answers and pin states,
// ks_sim_streams.cpp the stream requests and ks_sim_clock.cpp the clock.
#include "device_sim/ks_device_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "device/frame_shape.h"
#include "device_core/device_core.h"
#include "device_sim/sim_clock.h"
#include "device_sim/sim_lock.h"
#include "platform/device_binding.h"

namespace devsim {

namespace kssim {

// The kernel's completion codes, as they appear in OVERLAPPED.Internal.
constexpr DWORD kStatusSuccess = 0x00000000;
constexpr DWORD kStatusCancelled = 0xC0000120;       // ERROR_OPERATION_ABORTED
constexpr DWORD kStatusDeviceGone = 0xC00000C0;      // ERROR_DEV_NOT_EXIST
constexpr DWORD kStatusUnsuccessful = 0xC0000001;    // ERROR_GEN_FAILURE

constexpr ULONG kFrameBytes = HBX_FRAME_BYTES;
constexpr int kChannels = HBX_CHANNELS;
// The C device model keeps its own name for the driver's frame.
static_assert(kChannels == kFrameChannels, "the device model's frame is the driver's");
constexpr ULONG kLoopbackFrames = HBX_LOOP_FRAMES;
constexpr ULONG kAnyPin = 0xFFFFFFFF;

// The model's status codes as the Win32 errors the simulator's callers see.
inline DWORD ErrorOf(uint32_t status)
{
    switch (status) {
    case HBX_STATUS_SUCCESS: return ERROR_SUCCESS;
    case HBX_STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    case HBX_STATUS_NO_MATCH: return ERROR_NO_MATCH;
    case HBX_STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case HBX_STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    default: return ERROR_INVALID_PARAMETER;
    }
}

inline const HbxIdentifier* AsIdentifiers(const KSIDENTIFIER* items)
{
    return reinterpret_cast<const HbxIdentifier*>(items);
}

// The model's view of a pin the tests described.
inline HbxPin ViewOf(const PinSpec& desc)
{
    HbxPin pin = {};
    pin.communication = desc.communication;
    pin.dataFlow = desc.dataFlow;
    pin.interfaces = AsIdentifiers(desc.interfaces.data());
    pin.interfaceCount = static_cast<uint32_t>(desc.interfaces.size());
    pin.mediums = AsIdentifiers(desc.mediums.data());
    pin.mediumCount = static_cast<uint32_t>(desc.mediums.size());
    pin.ranges = reinterpret_cast<const HbxAudioRange*>(desc.ranges.data());
    pin.rangeCount = static_cast<uint32_t>(desc.ranges.size());
    pin.possibleInstances = desc.instances.PossibleCount;
    memcpy(&pin.category, &desc.category, sizeof(GUID));
    pin.name = reinterpret_cast<const uint16_t*>(desc.name.c_str());
    return pin;
}

struct Frame {
    int16_t s[kChannels];
};

struct Request {
    KSSTREAM_HEADER* header;
    OVERLAPPED* overlapped;
    DWORD thread;
    ULONG frames;      // frames the request carries (render) or can take (capture)
    ULONG done = 0;    // frames already played or captured
    bool fails = false;  // its frames' time passes (render: as silence), then it completes with an error
};

struct Device;

struct PinInstance {
    Device* device;
    ULONG pinId;
    bool render;
    KSSTATE state = KSSTATE_STOP;
    std::deque<Request> queue;
    bool starved = false;
    // A finished capture request whose completion waits for its successor's
    // (completions out of order, on demand).
    OVERLAPPED* heldBack = nullptr;
    ULONG_PTR heldBackBytes = 0;
    size_t mostQueued = 0;  // the most requests its sender has had out at once this run
    // Frames of its stream since it left STOP: played (or failed) from its
    // requests; on capture, every frame since the first one a request met,
    // lost ones too (the device's clock). What KSPROPERTY_AUDIO_POSITION counts.
    uint64_t position = 0;
    bool begun = false;          // capture: a request has met a frame this run
    bool discontinuity = false;  // capture: frames were lost since the last request was stamped

    bool IsRender() const { return render; }
};

struct PinRecord {
    KSPIN_CINSTANCES instances;
    StreamStats stats;
    std::vector<KSSTATE> states;
};

struct Device {
    InterfaceSpec desc;
    bool present = true;
    std::vector<PinRecord> pins;
    std::vector<int16_t> rendered;
    std::map<std::pair<ULONG, ULONG>, DWORD> refused;               // (pin, property)
    std::map<std::pair<ULONG, ULONG>, std::vector<BYTE>> answers;   // (pin, property)
    DWORD refuseNodes = 0;
    bool nodesAnswerSet = false;
    std::vector<BYTE> nodesAnswer;
    std::map<ULONG, DWORD> failCreate;
    DWORD failOpen = 0;
    std::map<ULONG, ULONG> propertyRequests;
};

struct Handle {
    enum Kind { Filter, Pin } kind;
    Device* device;
    std::unique_ptr<PinInstance> pin;
    bool gone = false;  // opened before the device left: dead even once it is back
};

struct InfoSet {
    std::vector<Device*> members;
    GUID classGuid;
};

struct Deferred {
    OVERLAPPED* overlapped;
    DWORD status;
    ULONG_PTR bytes;
};

// A state request the device keeps: the event it will signal is the one the
// request was sent with, as the system keeps it, not what the record holds
// by then.
struct HeldState {
    PinInstance* pin;
    OVERLAPPED* overlapped;
    HANDLE event;
    KSSTATE state;
};

// The simulator whose entries the device calls reach (one at a time).
extern KsDeviceSim::State* g_sim;

inline bool SameGuid(const GUID& a, const GUID& b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline HANDLE EventOf(const OVERLAPPED* overlapped)
{
    // The low bit only keeps a completion port away; the event is the rest.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                    ~static_cast<ULONG_PTR>(1));
}

// false when the request's event is no longer open: its sender had let the
// request's memory go before the device gave it back.
inline bool Complete(OVERLAPPED* overlapped, DWORD status, ULONG_PTR bytes)
{
    overlapped->Internal = status;
    overlapped->InternalHigh = bytes;
    return overlapped->hEvent == nullptr || SetEvent(EventOf(overlapped));
}

inline std::wstring Lower(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

}  // namespace kssim

struct KsDeviceSim::State {
    using Frame = kssim::Frame;
    using Request = kssim::Request;
    using PinInstance = kssim::PinInstance;
    using PinRecord = kssim::PinRecord;
    using Device = kssim::Device;
    using Handle = kssim::Handle;
    using InfoSet = kssim::InfoSet;
    using Deferred = kssim::Deferred;
    using HeldState = kssim::HeldState;

    explicit State(Clock kind) : clock(kind) {}

    SimClock clock;
    mutable SimLock lock;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<HANDLE, Handle> handles;
    std::map<HDEVINFO, InfoSet> infoSets;
    bool ksUserPresent = true;
    bool failClassDevs = false;
    bool pendProperties = false;
    DWORD refuseStates = 0;
    int failStreamCount = 0;
    int failPlayedCount = 0;
    int failCapturedCount = 0;
    uint64_t loseCapture = 0;   // capture frames still to find no request
    uint64_t starveRender = 0;  // render frames still to play as silence
    DWORD failStreamError = 0;
    bool holdStreams = false;
    bool holdStates = false;
    std::vector<HeldState> heldStates;
    int freedCompletions = 0;  // requests given back to memory or events their sender let go
    bool swapCaptureCompletions = false;
    bool refusePositions = false;
    DWORD holdAfterFirstCaptureUs = 0;
    bool recording = true;
    CaptureGenerator generator;
    bool loopback = false;
    std::vector<Frame> played = std::vector<Frame>(kssim::kLoopbackFrames);  // ring by device frame
    HbxLoop loop = {reinterpret_cast<int16_t(*)[HBX_CHANNELS]>(played.data()), 0};
    std::vector<BYTE> lastConnect;
    ULONG pinCreations = 0;
    std::vector<Deferred> deferred;

    uint64_t frameNow = 0;  // device time processed so far
    FastWait fastWait;      // fast clock: since when a sender lags
    uint64_t unansweredMoves = 0;  // fast clock: moves made without a sender that lagged too long
    const DeviceCalls* previous = nullptr;
    DeviceCalls table = {};

    Device* Find(const std::wstring& path) const;
    Device& Get(const std::wstring& path) const;
    void Wake() { clock.Wake(); }

    // --- the SetupAPI lists (ks_sim_setupapi.cpp)
    static HDEVINFO WINAPI GetClassDevs(const GUID* classGuid, PCWSTR, HWND, DWORD flags);
    static const AliasSpec* AliasOf(const Device& device, const GUID& classGuid);
    static InfoSet* SetOf(HDEVINFO token);
    static Device* MemberOf(InfoSet* set, const SP_DEVICE_INTERFACE_DATA* data);
    static BOOL WINAPI EnumInterfaces(HDEVINFO token, PSP_DEVINFO_DATA, const GUID* classGuid,
                                      DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    static BOOL WINAPI InterfaceDetail(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                       PDWORD requiredSize, PSP_DEVINFO_DATA info);
    static BOOL WINAPI InterfaceAlias(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                      const GUID* aliasClass, PSP_DEVICE_INTERFACE_DATA alias);
    static BOOL WINAPI DestroyInfoList(HDEVINFO token);

    // --- handles and pin creation (ks_sim_handles.cpp)
    BOOL Fail(DWORD error, DWORD* returned);
    static HANDLE WINAPI CreateFile(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                    DWORD, HANDLE);
    static BOOL WINAPI IoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                 DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
    // holdUs: how long the caller is to be held up once the lock is let go.
    static BOOL IoControlLocked(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped, DWORD* holdUs);
    static BOOL WINAPI CancelIo(HANDLE handle);
    static BOOL WINAPI Close(HANDLE handle);
    static KsCreatePinFn FindKsCreatePin();
    static DWORD CheckConnect(const PinSpec& desc, const KSPIN_CONNECT& connect,
                              const std::vector<BYTE>& request);
    static DWORD WINAPI CreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                                  PHANDLE pinHandle);

    // --- property answers and pin states (ks_sim_properties.cpp)
    std::vector<BYTE> MultipleItem(const void* items, ULONG count, ULONG itemSize);
    DWORD PinAnswer(Device& device, ULONG pinId, ULONG property, std::vector<BYTE>* answer);
    BOOL Answer(const std::vector<BYTE>& answer, void* out, DWORD outSize, DWORD* returned,
                OVERLAPPED* overlapped);
    BOOL Finish(DWORD status, DWORD error, DWORD bytes, DWORD* returned, OVERLAPPED* overlapped);
    void ReleaseHeldStates(bool apply);
    BOOL Property(Handle& handle, void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD* returned, OVERLAPPED* overlapped);

    // --- stream requests (ks_sim_streams.cpp)
    void PlayFrame(PinInstance& pin, uint64_t frame);
    void CaptureFrame(PinInstance& pin, uint64_t frame);
    void Finish(PinInstance& pin, DWORD status);
    void ReleaseHeldBack(PinInstance& pin);
    void CancelAll(PinInstance& pin, DWORD status, DWORD onlyThread = 0);
    void Advance(uint64_t until);
    void DrainLoop();
    BOOL Stream(Handle& handle, bool write, void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned, OVERLAPPED* overlapped);

    // --- the clock (ks_sim_clock.cpp)
    std::vector<PinInstance*> RunningPins();
    bool Lagging() const;
    uint64_t FastTarget();
    uint64_t RealTimeTarget() const;
    void Tick();
    DWORD ClockPeriodMs() const;
    DWORD ClockStep();  // one Tick; answers the wait before the next
};

}  // namespace devsim
