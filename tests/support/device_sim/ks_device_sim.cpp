#include "device_sim/ks_device_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "device_sim/sim_lock.h"
#include "device/frame_shape.h"
#include "device_core/device_core.h"
#include "device/device_identity.h"
#include "platform/device_binding.h"

namespace devsim {

namespace {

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

// The device model's records are the platform's.
static_assert(sizeof(HbxGuid) == sizeof(GUID), "GUID");
static_assert(sizeof(HbxIdentifier) == sizeof(KSIDENTIFIER), "KSIDENTIFIER");
static_assert(sizeof(HbxDataRange) == sizeof(KSDATARANGE), "KSDATARANGE");
static_assert(offsetof(HbxDataRange, majorFormat) == offsetof(KSDATARANGE, MajorFormat), "KSDATARANGE");
static_assert(offsetof(HbxDataRange, specifier) == offsetof(KSDATARANGE, Specifier), "KSDATARANGE");
static_assert(sizeof(HbxAudioRange) == sizeof(KSDATARANGE_AUDIO), "KSDATARANGE_AUDIO");
static_assert(offsetof(HbxAudioRange, maxRate) == offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency),
              "KSDATARANGE_AUDIO");
static_assert(sizeof(WAVEFORMATEX) == 18 && sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEX");

// The model's status codes as the Win32 errors the simulator's callers see.
DWORD ErrorOf(uint32_t status)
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

const HbxIdentifier* AsIdentifiers(const KSIDENTIFIER* items)
{
    return reinterpret_cast<const HbxIdentifier*>(items);
}

// The model's view of a pin the tests described.
HbxPin ViewOf(const PinSpec& desc)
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

KsDeviceSim::State* g_sim = nullptr;

bool SameGuid(const GUID& a, const GUID& b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

HANDLE EventOf(const OVERLAPPED* overlapped)
{
    // The low bit only keeps a completion port away; the event is the rest.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                    ~static_cast<ULONG_PTR>(1));
}

// false when the request's event is no longer open: its sender had let the
// request's memory go before the device gave it back.
bool Complete(OVERLAPPED* overlapped, DWORD status, ULONG_PTR bytes)
{
    overlapped->Internal = status;
    overlapped->InternalHigh = bytes;
    return overlapped->hEvent == nullptr || SetEvent(EventOf(overlapped));
}

std::wstring Lower(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

}  // namespace

struct KsDeviceSim::State {
    Clock clock;
    mutable SimLock lock;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<HANDLE, Handle> handles;
    std::map<HDEVINFO, InfoSet> infoSets;
    bool ksUserPresent = true;
    bool failClassDevs = false;
    bool pendProperties = false;
    DWORD refuseStates = 0;
    int failStreamCount = 0;
    DWORD failStreamError = 0;
    bool holdStreams = false;
    bool holdStates = false;
    std::vector<HeldState> heldStates;
    int freedCompletions = 0;  // requests given back to memory or events their sender let go
    bool swapCaptureCompletions = false;
    bool recording = true;
    CaptureGenerator generator;
    bool loopback = false;
    std::vector<Frame> played = std::vector<Frame>(kLoopbackFrames);  // ring by device frame
    HbxLoop loop = {reinterpret_cast<int16_t(*)[HBX_CHANNELS]>(played.data()), 0};
    std::vector<BYTE> lastConnect;
    ULONG pinCreations = 0;
    std::vector<Deferred> deferred;

    uint64_t frameNow = 0;  // device time processed so far
    ULONGLONG lagSince = 0;  // fast clock: when a sender began to lag (0: none does)
    LARGE_INTEGER origin = {};
    LARGE_INTEGER frequency = {};
    HANDLE wake = nullptr;
    HANDLE quit = nullptr;
    HANDLE thread = nullptr;
    const DeviceCalls* previous = nullptr;
    DeviceCalls table = {};

    Device* Find(const std::wstring& path) const
    {
        for (const auto& device : devices)
            if (Lower(device->desc.path) == Lower(path))
                return device.get();
        return nullptr;
    }
    Device& Get(const std::wstring& path) const
    {
        Device* device = Find(path);
        if (device == nullptr)
            throw std::runtime_error("no simulated interface with that path");
        return *device;
    }

    // --- the clock --------------------------------------------------------
    std::vector<PinInstance*> RunningPins()
    {
        std::vector<PinInstance*> pins;
        for (auto& entry : handles)
            if (entry.second.kind == Handle::Pin && entry.second.pin->state == KSSTATE_RUN &&
                entry.second.device->present)
                pins.push_back(entry.second.pin.get());
        // Render first: a loopback reads what was played in the same frame.
        std::stable_sort(pins.begin(), pins.end(),
                         [](PinInstance* a, PinInstance* b) { return a->render && !b->render; });
        return pins;
    }

    void PlayFrame(PinInstance& pin, uint64_t frame)
    {
        PinRecord& record = pin.device->pins[pin.pinId];
        if (pin.queue.empty()) {
            HbxLoopSilence(&loop, frame);
            ++record.stats.starvedFrames;
            pin.starved = true;
            return;
        }
        Request& request = pin.queue.front();
        const BYTE* data = static_cast<const BYTE*>(request.header->Data) +
                           static_cast<size_t>(request.done) * kFrameBytes;
        Frame slot;
        memcpy(&slot, data, kFrameBytes);
        HbxLoopPlay(&loop, frame, slot.s);
        if (recording)
            pin.device->rendered.insert(pin.device->rendered.end(), slot.s, slot.s + kChannels);
        ++record.stats.frames;
        if (++request.done == request.frames)
            Finish(pin, kStatusSuccess);
    }

    void CaptureFrame(PinInstance& pin, uint64_t frame)
    {
        PinRecord& record = pin.device->pins[pin.pinId];
        if (pin.queue.empty()) {
            ++record.stats.lostFrames;
            if (pin.mostQueued > 0)
                ++record.stats.lostMidStream;  // not the moment before the first request
            return;
        }
        Frame value = {};
        if (loopback) {
            HbxLoopCapture(&loop, frame, value.s);
        } else if (generator) {
            generator(frame, value.s);
        } else {
            for (int c = 0; c < kChannels; ++c)
                value.s[c] = HbxPatternSample(frame, c);
        }
        Request& request = pin.queue.front();
        BYTE* data = static_cast<BYTE*>(request.header->Data) +
                     static_cast<size_t>(request.done) * kFrameBytes;
        memcpy(data, &value, kFrameBytes);
        ++record.stats.frames;
        if (++request.done == request.frames)
            Finish(pin, kStatusSuccess);
    }

    // Completes the oldest request of a pin.
    void Finish(PinInstance& pin, DWORD status)
    {
        Request request = pin.queue.front();
        pin.queue.pop_front();
        PinRecord& record = pin.device->pins[pin.pinId];
        if (status == kStatusSuccess) {
            if (!pin.render)
                request.header->DataUsed = request.done * kFrameBytes;
            ++record.stats.completed;
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            if (recording)
                record.stats.completionTimes.push_back(now.QuadPart);
        }
        const ULONG_PTR bytes = status == kStatusSuccess ? request.header->Size : 0;
        if (!pin.render && swapCaptureCompletions && status == kStatusSuccess) {
            if (pin.heldBack == nullptr) {
                pin.heldBack = request.overlapped;
                pin.heldBackBytes = bytes;
                return;
            }
            if (!Complete(request.overlapped, status, bytes))
                ++freedCompletions;
            ReleaseHeldBack(pin);
            return;
        }
        if (!Complete(request.overlapped, status, bytes))
            ++freedCompletions;
    }

    // Every pending request of a pin, newest first (as the system cancels them).
    void ReleaseHeldBack(PinInstance& pin)
    {
        if (pin.heldBack != nullptr)
            if (!Complete(pin.heldBack, kStatusSuccess, pin.heldBackBytes))
                ++freedCompletions;
        pin.heldBack = nullptr;
    }

    void CancelAll(PinInstance& pin, DWORD status, DWORD onlyThread = 0)
    {
        ReleaseHeldBack(pin);  // it had finished: it completes as it would have
        for (size_t i = pin.queue.size(); i-- > 0;) {
            if (onlyThread != 0 && pin.queue[i].thread != onlyThread)
                continue;
            Request request = pin.queue[i];
            pin.queue.erase(pin.queue.begin() + static_cast<std::ptrdiff_t>(i));
            if (!Complete(request.overlapped, status, 0))
                ++freedCompletions;
        }
    }

    void Advance(uint64_t until)
    {
        std::vector<PinInstance*> pins = RunningPins();
        for (; frameNow < until; ++frameNow)
            for (PinInstance* pin : pins)
                if (pin->state == KSSTATE_RUN) {
                    if (pin->render)
                        PlayFrame(*pin, frameNow);
                    else
                        CaptureFrame(*pin, frameNow);
                }
    }

    // Fast clock: as far as every running pin has requests for, and only
    // once each pin's sender has given back every request it had out: a
    // real device's time waits for no thread, but neither does it run many
    // packets ahead of one that is merely descheduled for a moment (its
    // capture would then come later, in device time, than any real device
    // lets it). A sender that stays behind longer than kFastLagWaitMs (it
    // took requests out of service) is waited for no more.
    static constexpr ULONGLONG kFastLagWaitMs = 1000;
    bool Lagging() const
    {
        for (const auto& entry : handles) {
            const Handle& h = entry.second;
            if (h.kind != Handle::Pin || h.pin->state != KSSTATE_RUN || !h.device->present)
                continue;
            // A finished request held back for its successor is still the
            // device's: its sender cannot give it back yet.
            const size_t held = h.pin->queue.size() + (h.pin->heldBack != nullptr ? 1 : 0);
            if (held < h.pin->mostQueued)
                return true;
        }
        return false;
    }
    uint64_t FastTarget()
    {
        std::vector<PinInstance*> pins = RunningPins();
        if (pins.empty())
            return frameNow;
        if (Lagging()) {
            const ULONGLONG now = GetTickCount64();
            if (lagSince == 0)
                lagSince = now;
            if (now - lagSince < kFastLagWaitMs)
                return frameNow;
        } else {
            lagSince = 0;
        }
        uint64_t step = UINT64_MAX;
        for (PinInstance* pin : pins) {
            if (pin->queue.empty())
                return frameNow;
            step = std::min<uint64_t>(step, pin->queue.front().frames - pin->queue.front().done);
        }
        return frameNow + step;
    }

    uint64_t RealTimeTarget() const
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return HbxFramesDue(static_cast<uint64_t>(now.QuadPart - origin.QuadPart),
                            static_cast<uint64_t>(frequency.QuadPart));
    }

    void Tick()
    {
        std::lock_guard<SimLock> guard(lock);
        for (const Deferred& d : deferred)
            Complete(d.overlapped, d.status, d.bytes);
        deferred.clear();
        if (holdStreams)
            return;
        if (clock == Clock::RealTime) {
            Advance(RealTimeTarget());
        } else {
            for (uint64_t target = FastTarget(); target != frameNow; target = FastTarget())
                Advance(target);
        }
    }

    static DWORD WINAPI ClockThread(void* context)
    {
        State* self = static_cast<State*>(context);
        const HANDLE waits[2] = {self->quit, self->wake};
        // The fast clock looks again now and then while a sender lags.
        const DWORD period = self->clock == Clock::RealTime ? 1 : static_cast<DWORD>(kFastLagWaitMs / 4);
        while (WaitForMultipleObjects(2, waits, FALSE, period) != WAIT_OBJECT_0)
            self->Tick();
        return 0;
    }

    void Wake() { SetEvent(wake); }

    // The device gives its held state requests back at last. Their records
    // must still be the caller's: memory the caller freed to no-access pages
    // or an event it closed counts as a completion into freed memory.
    void ReleaseHeldStates(bool apply)
    {
        for (const HeldState& held : heldStates) {
            MEMORY_BASIC_INFORMATION info = {};
            const bool mapped =
                VirtualQuery(held.overlapped, &info, sizeof info) == sizeof info &&
                info.State == MEM_COMMIT &&
                (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
            if (!mapped) {
                ++freedCompletions;
                continue;
            }
            if (apply && held.pin != nullptr)
                held.pin->state = held.state;
            held.overlapped->Internal = apply ? kStatusSuccess : kStatusCancelled;
            held.overlapped->InternalHigh = 0;
            if (held.event != nullptr && !SetEvent(held.event))
                ++freedCompletions;
        }
        heldStates.clear();
    }

    // --- property answers -------------------------------------------------
    std::vector<BYTE> MultipleItem(const void* items, ULONG count, ULONG itemSize)
    {
        KSMULTIPLE_ITEM header = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + count * itemSize),
                                  count};
        std::vector<BYTE> answer(header.Size);
        memcpy(answer.data(), &header, sizeof(header));
        if (count != 0)
            memcpy(answer.data() + sizeof(header), items, count * itemSize);
        return answer;
    }

    template <class T>
    static std::vector<BYTE> Bytes(const T& value)
    {
        std::vector<BYTE> out(sizeof(T));
        memcpy(out.data(), &value, sizeof(T));
        return out;
    }

    // The answer to a KSPROPSETID_Pin get, or an error.
    DWORD PinAnswer(Device& device, ULONG pinId, ULONG property, std::vector<BYTE>* answer)
    {
        ++device.propertyRequests[property];
        const ULONG key = property == KSPROPERTY_PIN_CTYPES ? kAnyPin : pinId;
        auto refused = device.refused.find({key, property});
        if (refused != device.refused.end())
            return refused->second;
        auto given = device.answers.find({key, property});
        if (given != device.answers.end()) {
            *answer = given->second;
            return ERROR_SUCCESS;
        }
        const std::vector<PinSpec>& pins = device.desc.filter.pins;
        std::vector<HbxPin> views;
        for (const PinSpec& pin : pins)
            views.push_back(ViewOf(pin));
        const HbxFilter filter = {views.data(), static_cast<uint32_t>(views.size()), nullptr, 0};
        const uint32_t current =
            pinId < device.pins.size() ? device.pins[pinId].instances.CurrentCount : 0;
        uint32_t needed = 0;
        uint32_t status = HbxPinProperty(&filter, pinId, property, current, nullptr, 0, &needed);
        if (status != HBX_STATUS_SUCCESS)
            return ErrorOf(status);
        answer->assign(needed, 0);
        status = HbxPinProperty(&filter, pinId, property, current, answer->data(), needed, &needed);
        if (status != HBX_STATUS_SUCCESS)
            return ErrorOf(status);
        return ERROR_SUCCESS;
    }

    // Hands an answer to the caller's output buffer with the kernel's size rules.
    BOOL Answer(const std::vector<BYTE>& answer, void* out, DWORD outSize, DWORD* returned,
                OVERLAPPED* overlapped)
    {
        uint32_t bytes = 0;
        const uint32_t status =
            HbxAnswerStatus(static_cast<uint32_t>(answer.size()), outSize, &bytes);
        if (status == HBX_STATUS_SUCCESS && !answer.empty())
            memcpy(out, answer.data(), answer.size());
        return Finish(status, ErrorOf(status), bytes, returned, overlapped);
    }

    // Ends a property request at once, or from the clock thread when pending.
    BOOL Finish(DWORD status, DWORD error, DWORD bytes, DWORD* returned, OVERLAPPED* overlapped)
    {
        if (pendProperties && overlapped != nullptr) {
            overlapped->Internal = STATUS_PENDING;
            deferred.push_back({overlapped, status, bytes});
            Wake();
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        if (returned != nullptr)
            *returned = error == ERROR_SUCCESS || error == ERROR_MORE_DATA ? bytes : 0;
        if (overlapped != nullptr)
            Complete(overlapped, status, bytes);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }

    BOOL Fail(DWORD error, DWORD* returned)
    {
        if (returned != nullptr)
            *returned = 0;
        SetLastError(error);
        return FALSE;
    }

    BOOL Property(Handle& handle, void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD* returned, OVERLAPPED* overlapped)
    {
        if (in == nullptr || inSize < sizeof(KSPROPERTY))
            return Fail(ERROR_INVALID_PARAMETER, returned);
        KSPROPERTY property;
        memcpy(&property, in, sizeof(property));
        const bool get = property.Flags == KSPROPERTY_TYPE_GET;
        const bool set = property.Flags == KSPROPERTY_TYPE_SET;
        if (!get && !set)
            return Fail(ERROR_INVALID_PARAMETER, returned);
        Device& device = *handle.device;

        if (handle.kind == Handle::Pin) {
            if (!HbxSameGuid(reinterpret_cast<const HbxGuid*>(&property.Set), &kHbxPropsetConnection))
                return Fail(ERROR_SET_NOT_FOUND, returned);
            if (property.Id != KSPROPERTY_CONNECTION_STATE)
                return Fail(ERROR_NOT_FOUND, returned);
            PinInstance& pin = *handle.pin;
            if (get)
                return Answer(Bytes(pin.state), out, outSize, returned, overlapped);
            if (out == nullptr || outSize < sizeof(KSSTATE))
                return Fail(ERROR_INSUFFICIENT_BUFFER, returned);
            KSSTATE state;
            memcpy(&state, out, sizeof(state));
            if (!HbxStateValid(static_cast<uint32_t>(state)))
                return Fail(ERROR_INVALID_PARAMETER, returned);
            if (refuseStates != 0)
                return Fail(refuseStates, returned);
            if (holdStates && overlapped != nullptr) {
                // Accepted and kept: no completion, and no cancel reaches it.
                overlapped->Internal = STATUS_PENDING;
                heldStates.push_back({&pin, overlapped, EventOf(overlapped), state});
                SetLastError(ERROR_IO_PENDING);
                return FALSE;
            }
            if (recording)
                device.pins[pin.pinId].states.push_back(state);
            // The device's clock has run on while the clock thread waited: a
            // pin that starts or leaves running does so at the device's present
            // frame, never in the catch-up of frames already past.
            if (clock == Clock::RealTime && !holdStreams)
                Advance(RealTimeTarget());
            pin.state = state;
            // A stopped pin ends what it holds; a paused one keeps it.
            if (state == KSSTATE_STOP) {
                CancelAll(pin, kStatusCancelled);
                pin.starved = false;
                pin.mostQueued = 0;
            }
            Wake();
            return Finish(kStatusSuccess, ERROR_SUCCESS, 0, returned, overlapped);
        }

        if (HbxSameGuid(reinterpret_cast<const HbxGuid*>(&property.Set), &kHbxPropsetTopology)) {
            if (property.Id != KSPROPERTY_TOPOLOGY_NODES || !get)
                return Fail(ERROR_NOT_FOUND, returned);
            if (device.refuseNodes != 0)
                return Fail(device.refuseNodes, returned);
            const std::vector<GUID>& nodes = device.desc.filter.nodes;
            const std::vector<BYTE> answer =
                device.nodesAnswerSet
                    ? device.nodesAnswer
                    : MultipleItem(nodes.data(), static_cast<ULONG>(nodes.size()), sizeof(GUID));
            return Answer(answer, out, outSize, returned, overlapped);
        }
        if (!HbxSameGuid(reinterpret_cast<const HbxGuid*>(&property.Set), &kHbxPropsetPin))
            return Fail(ERROR_SET_NOT_FOUND, returned);
        if (inSize < sizeof(KSP_PIN) || !get)
            return Fail(ERROR_INVALID_PARAMETER, returned);
        KSP_PIN request;
        memcpy(&request, in, sizeof(request));
        std::vector<BYTE> answer;
        const DWORD error = PinAnswer(device, request.PinId, property.Id, &answer);
        if (error != ERROR_SUCCESS)
            return Fail(error, returned);
        return Answer(answer, out, outSize, returned, overlapped);
    }

    BOOL Stream(Handle& handle, bool write, void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned, OVERLAPPED* overlapped)
    {
        if (handle.kind != Handle::Pin)
            return Fail(ERROR_INVALID_FUNCTION, returned);
        PinInstance& pin = *handle.pin;
        if (pin.render != write)
            return Fail(ERROR_INVALID_FUNCTION, returned);
        if (overlapped == nullptr || in != nullptr || inSize != 0 || out == nullptr ||
            outSize != sizeof(KSSTREAM_HEADER))
            return Fail(ERROR_INVALID_PARAMETER, returned);
        auto* header = static_cast<KSSTREAM_HEADER*>(out);
        if (header->Size != sizeof(KSSTREAM_HEADER) || header->Data == nullptr ||
            header->FrameExtent == 0 || (write && header->DataUsed > header->FrameExtent) ||
            (write && header->DataUsed % kFrameBytes != 0) ||
            (!write && header->FrameExtent < kFrameBytes))
            return Fail(ERROR_INVALID_PARAMETER, returned);
        if (failStreamCount > 0) {
            --failStreamCount;
            return Fail(failStreamError, returned);
        }
        if (pin.state == KSSTATE_STOP)
            return Fail(ERROR_BAD_COMMAND, returned);  // STATUS_INVALID_DEVICE_STATE

        Request request = {header, overlapped, GetCurrentThreadId(),
                           (write ? header->DataUsed : header->FrameExtent) / kFrameBytes};
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        if (request.frames == 0) {
            Complete(overlapped, kStatusSuccess, header->Size);
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A request serves frames from the one due now on, never frames that
        // passed while the clock thread was late.
        if (clock == Clock::RealTime && !holdStreams)
            Advance(RealTimeTarget());
        if (write && pin.starved) {
            ++handle.device->pins[pin.pinId].stats.lateRequests;
            pin.starved = false;
        }
        pin.queue.push_back(request);
        pin.mostQueued = std::max(pin.mostQueued, pin.queue.size());
        Wake();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    // --- the seam's functions ---------------------------------------------
    static HDEVINFO WINAPI GetClassDevs(const GUID* classGuid, PCWSTR, HWND, DWORD flags)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        if (g_sim->failClassDevs || classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        InfoSet set;
        set.classGuid = *classGuid;
        for (const auto& device : g_sim->devices) {
            if ((flags & DIGCF_PRESENT) != 0 && !device->present)
                continue;
            const AliasSpec* alias = AliasOf(*device, *classGuid);
            if (alias != nullptr && alias->present)
                set.members.push_back(device.get());
        }
        HDEVINFO token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_sim->infoSets[token] = set;
        return token;
    }

    static const AliasSpec* AliasOf(const Device& device, const GUID& classGuid)
    {
        static const AliasSpec audio = {true, SPINT_ACTIVE};
        if (SameGuid(classGuid, KSCATEGORY_AUDIO))
            return &audio;
        if (SameGuid(classGuid, KSCATEGORY_RENDER))
            return &device.desc.render;
        if (SameGuid(classGuid, KSCATEGORY_CAPTURE))
            return &device.desc.capture;
        return nullptr;
    }

    static InfoSet* SetOf(HDEVINFO token)
    {
        auto it = g_sim->infoSets.find(token);
        return it == g_sim->infoSets.end() ? nullptr : &it->second;
    }

    static Device* MemberOf(InfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
    {
        if (set == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
            data->Reserved == 0 || data->Reserved > set->members.size())
            return nullptr;
        return set->members[data->Reserved - 1];
    }

    static BOOL WINAPI EnumInterfaces(HDEVINFO token, PSP_DEVINFO_DATA, const GUID* classGuid,
                                      DWORD index, PSP_DEVICE_INTERFACE_DATA data)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        InfoSet* set = SetOf(token);
        if (set == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
            classGuid == nullptr || !SameGuid(*classGuid, set->classGuid)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        if (index >= set->members.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        data->InterfaceClassGuid = set->classGuid;
        data->Flags = AliasOf(*set->members[index], set->classGuid)->flags;
        data->Reserved = index + 1;
        return TRUE;
    }

    static BOOL WINAPI InterfaceDetail(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                       PDWORD requiredSize, PSP_DEVINFO_DATA info)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        Device* device = MemberOf(SetOf(token), data);
        if (device == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::wstring& path = device->desc.path;
        const DWORD required = static_cast<DWORD>(
            offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
            (path.size() + 1) * sizeof(wchar_t));
        if (requiredSize != nullptr)
            *requiredSize = required;
        if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        if (info != nullptr && info->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        if (detail == nullptr || detailSize < required) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        if (info != nullptr)
            info->DevInst = static_cast<DWORD>(data->Reserved);
        return TRUE;
    }

    static BOOL WINAPI InterfaceAlias(HDEVINFO token, PSP_DEVICE_INTERFACE_DATA data,
                                      const GUID* aliasClass, PSP_DEVICE_INTERFACE_DATA alias)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        Device* device = MemberOf(SetOf(token), data);
        if (device == nullptr || aliasClass == nullptr || alias == nullptr ||
            alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const AliasSpec* desc = AliasOf(*device, *aliasClass);
        if (desc == nullptr || !desc->present) {
            SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
            return FALSE;
        }
        alias->InterfaceClassGuid = *aliasClass;
        alias->Flags = desc->flags;
        alias->Reserved = data->Reserved;
        return TRUE;
    }

    static BOOL WINAPI DestroyInfoList(HDEVINFO token)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        if (g_sim->infoSets.erase(token) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        ::CloseHandle(token);
        return TRUE;
    }

    static HANDLE WINAPI CreateFile(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                    DWORD, HANDLE)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        Device* device = path != nullptr ? g_sim->Find(path) : nullptr;
        if (device == nullptr || !device->present) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (device->failOpen != 0) {
            SetLastError(device->failOpen);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_sim->handles[token] = Handle{Handle::Filter, device, nullptr};
        return token;
    }

    static BOOL WINAPI IoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                 DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        auto it = g_sim->handles.find(handle);
        if (it == g_sim->handles.end())
            return g_sim->Fail(ERROR_INVALID_HANDLE, returned);
        if (!it->second.device->present || it->second.gone)
            return g_sim->Fail(ERROR_DEV_NOT_EXIST, returned);
        switch (code) {
        case IOCTL_KS_PROPERTY:
            return g_sim->Property(it->second, in, inSize, out, outSize, returned, overlapped);
        case IOCTL_KS_WRITE_STREAM:
            return g_sim->Stream(it->second, true, in, inSize, out, outSize, returned, overlapped);
        case IOCTL_KS_READ_STREAM:
            return g_sim->Stream(it->second, false, in, inSize, out, outSize, returned, overlapped);
        default:
            return g_sim->Fail(ERROR_INVALID_FUNCTION, returned);
        }
    }

    static BOOL WINAPI CancelIo(HANDLE handle)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        auto it = g_sim->handles.find(handle);
        if (it == g_sim->handles.end())
            return ::CancelIo(handle);
        if (it->second.kind == Handle::Pin)
            g_sim->CancelAll(*it->second.pin, kStatusCancelled, GetCurrentThreadId());
        return TRUE;
    }

    static BOOL WINAPI Close(HANDLE handle)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        auto it = g_sim->handles.find(handle);
        if (it == g_sim->handles.end())
            return ::CloseHandle(handle);
        if (it->second.kind == Handle::Pin) {
            PinInstance& pin = *it->second.pin;
            // Closing the last handle of a file object cancels its requests.
            g_sim->CancelAll(pin, kStatusCancelled);
            for (HeldState& held : g_sim->heldStates)
                if (held.pin == &pin)
                    held.pin = nullptr;
            --it->second.device->pins[pin.pinId].instances.CurrentCount;
        }
        g_sim->handles.erase(it);
        return ::CloseHandle(handle);
    }

    static KsCreatePinFn FindKsCreatePin()
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        return g_sim->ksUserPresent ? CreatePin : nullptr;
    }

    // Is the connection request one the pin would take? The device model decides.
    static DWORD CheckConnect(const PinSpec& desc, const KSPIN_CONNECT& connect,
                              const std::vector<BYTE>& request)
    {
        const HbxPin pin = ViewOf(desc);
        return ErrorOf(HbxCheckConnect(
            &pin, AsIdentifiers(&connect.Interface), AsIdentifiers(&connect.Medium),
            connect.PinToHandle != nullptr, request.data() + sizeof(KSPIN_CONNECT),
            static_cast<uint32_t>(request.size() - sizeof(KSPIN_CONNECT))));
    }

    static DWORD WINAPI CreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                                  PHANDLE pinHandle)
    {
        std::lock_guard<SimLock> guard(g_sim->lock);
        auto it = g_sim->handles.find(filter);
        if (it == g_sim->handles.end() || it->second.kind != Handle::Filter)
            return ERROR_INVALID_HANDLE;
        Device& device = *it->second.device;
        if (!device.present || it->second.gone)
            return ERROR_DEV_NOT_EXIST;
        if (connect == nullptr || pinHandle == nullptr || access == 0)
            return ERROR_INVALID_PARAMETER;
        // The request is as long as its data format says: copy exactly that.
        const BYTE* request = reinterpret_cast<const BYTE*>(connect);
        KSDATAFORMAT format;
        memcpy(&format, request + sizeof(KSPIN_CONNECT), sizeof(format));
        if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > 4096)
            return ERROR_INVALID_PARAMETER;
        g_sim->lastConnect.assign(request, request + sizeof(KSPIN_CONNECT) + format.FormatSize);
        ++g_sim->pinCreations;

        if (connect->PinId >= device.desc.filter.pins.size())
            return ERROR_INVALID_PARAMETER;
        auto failure = device.failCreate.find(connect->PinId);
        if (failure != device.failCreate.end())
            return failure->second;
        const PinSpec& desc = device.desc.filter.pins[connect->PinId];
        const DWORD check = CheckConnect(desc, *connect, g_sim->lastConnect);
        if (check != ERROR_SUCCESS)
            return check;
        KSPIN_CINSTANCES& instances = device.pins[connect->PinId].instances;
        if (instances.CurrentCount >= instances.PossibleCount)
            return ERROR_BUSY;  // the pin allows no further instance
        ++instances.CurrentCount;

        auto pin = std::make_unique<PinInstance>();
        pin->device = &device;
        pin->pinId = connect->PinId;
        pin->render = desc.dataFlow == KSPIN_DATAFLOW_IN;
        HANDLE token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_sim->handles[token] = Handle{Handle::Pin, &device, std::move(pin)};
        *pinHandle = token;
        return ERROR_SUCCESS;
    }
};

// --- building blocks ----------------------------------------------------------

KSPIN_INTERFACE StandardStreaming()
{
    KSPIN_INTERFACE item = {};
    item.Set = KSINTERFACESETID_Standard;
    item.Id = KSINTERFACE_STANDARD_STREAMING;
    return item;
}

KSPIN_MEDIUM StandardMedium()
{
    KSPIN_MEDIUM item = {};
    item.Set = KSMEDIUMSETID_Standard;
    item.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    return item;
}

KSDATARANGE_AUDIO AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& subFormat)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

PinSpec StreamingPin(ULONG dataFlow, ULONG maxChannels, ULONG bits, ULONG rate)
{
    PinSpec pin;
    pin.communication = KSPIN_COMMUNICATION_SINK;
    pin.dataFlow = dataFlow;
    pin.interfaces = {StandardStreaming()};
    pin.mediums = {StandardMedium()};
    pin.ranges = {AudioRange(maxChannels, bits, bits, rate, rate)};
    pin.category = dataFlow == KSPIN_DATAFLOW_IN ? KSCATEGORY_AUDIO : PINNAME_CAPTURE;
    pin.name = dataFlow == KSPIN_DATAFLOW_IN ? L"Playback" : L"Recording";
    return pin;
}

PinSpec BridgePin(ULONG dataFlow, const GUID& category)
{
    PinSpec pin;
    pin.communication = KSPIN_COMMUNICATION_NONE;
    pin.dataFlow = dataFlow;
    pin.interfaces = {StandardStreaming()};
    pin.mediums = {StandardMedium()};
    KSDATARANGE_AUDIO analog = AudioRange(0, 0, 0, 0, 0);
    analog.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analog.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    pin.ranges = {analog};
    pin.category = category;
    pin.name = L"Jack";
    return pin;
}

FilterSpec HolbrixFilter()
{
    // The device model's own filter, as the tests' desc.
    const HbxFilter& model = *HbxHolbrixFilter();
    FilterSpec filter;
    for (uint32_t p = 0; p < model.pinCount; ++p) {
        const HbxPin& source = model.pins[p];
        PinSpec pin;
        pin.communication = source.communication;
        pin.dataFlow = source.dataFlow;
        const auto* interfaces = reinterpret_cast<const KSPIN_INTERFACE*>(source.interfaces);
        pin.interfaces.assign(interfaces, interfaces + source.interfaceCount);
        const auto* mediums = reinterpret_cast<const KSPIN_MEDIUM*>(source.mediums);
        pin.mediums.assign(mediums, mediums + source.mediumCount);
        const auto* ranges = reinterpret_cast<const KSDATARANGE_AUDIO*>(source.ranges);
        pin.ranges.assign(ranges, ranges + source.rangeCount);
        pin.instances = {source.possibleInstances, 0};
        memcpy(&pin.category, &source.category, sizeof(GUID));
        for (const uint16_t* c = source.name; *c != 0; ++c)
            pin.name.push_back(static_cast<wchar_t>(*c));
        filter.pins.push_back(pin);
    }
    for (uint32_t n = 0; n < model.nodeCount; ++n) {
        GUID node;
        memcpy(&node, &model.nodes[n], sizeof(GUID));
        filter.nodes.push_back(node);
    }
    return filter;
}

FilterSpec CodecFilter(ULONG dataFlow)
{
    FilterSpec filter;
    PinSpec stream = StreamingPin(dataFlow, 2, 16, 48000);
    stream.ranges = {AudioRange(2, 16, 24, 8000, 192000)};
    filter.pins = {stream, BridgePin(dataFlow == KSPIN_DATAFLOW_IN ? KSPIN_DATAFLOW_OUT
                                                                   : KSPIN_DATAFLOW_IN,
                                     KSNODETYPE_SPEAKER)};
    filter.nodes = {dataFlow == KSPIN_DATAFLOW_IN ? KSNODETYPE_DAC : KSNODETYPE_ADC};
    return filter;
}

std::wstring HolbrixPath(bool upperCase, const std::wstring& instance)
{
    wchar_t identity[32];
    _snwprintf(identity, 32, upperCase ? L"VID_%04X&PID_%04X" : L"vid_%04x&pid_%04x",
               kUsbVendorId, kUsbProductId);
    identity[31] = L'\0';
    return std::wstring(L"\\\\?\\usb#") + identity + L"&mi_00#" + instance +
           L"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
}

std::wstring CodecPath(const std::wstring& name)
{
    return L"\\\\?\\hdaudio#func_01&ven_10ec&dev_0892&subsys_1458a0c3&rev_1003#4&2f0c3a1&0&0001#"
           L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + name;
}

std::wstring HolbrixPathOfLength(size_t chars)
{
    std::wstring path = HolbrixPath();
    if (path.size() < chars)
        path.append(chars - path.size(), L'x');
    path.resize(chars);
    return path;
}

std::vector<InterfaceSpec> TypicalSystem()
{
    InterfaceSpec codecRender = {CodecPath(L"rearlineoutwave"), CodecFilter(KSPIN_DATAFLOW_IN),
                                 {true, SPINT_ACTIVE}, {false, 0}};
    InterfaceSpec codecCapture = {CodecPath(L"rearlineinwave"), CodecFilter(KSPIN_DATAFLOW_OUT),
                                  {false, 0}, {true, SPINT_ACTIVE}};
    InterfaceSpec holbrix = {HolbrixPath(), HolbrixFilter(), {true, SPINT_ACTIVE},
                             {true, SPINT_ACTIVE}};
    return {codecRender, codecCapture, holbrix};
}

int16_t PatternSample(uint64_t frame, int channel)
{
    return HbxPatternSample(frame, channel);
}

// --- the simulator object --------------------------------------------------------

KsDeviceSim::KsDeviceSim(Clock clock) : KsDeviceSim(std::vector<InterfaceSpec>(), clock) {}

KsDeviceSim::KsDeviceSim(std::vector<InterfaceSpec> interfaces, Clock clock)
    : m_state(std::make_unique<State>())
{
    if (g_sim != nullptr)
        throw std::logic_error("one simulated device at a time");
    State& s = *m_state;
    s.clock = clock;
    QueryPerformanceFrequency(&s.frequency);
    QueryPerformanceCounter(&s.origin);
    s.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The WASAPI entries stay as they are (Win32, or a WASAPI simulator's).
    s.table = *g_pDeviceCalls;
    s.table.getClassDevs = State::GetClassDevs;
    s.table.enumDeviceInterfaces = State::EnumInterfaces;
    s.table.getDeviceInterfaceDetail = State::InterfaceDetail;
    s.table.getDeviceInterfaceAlias = State::InterfaceAlias;
    s.table.destroyDeviceInfoList = State::DestroyInfoList;
    s.table.createFile = State::CreateFile;
    s.table.deviceIoControl = State::IoControl;
    s.table.cancelIo = State::CancelIo;
    s.table.closeHandle = State::Close;
    s.table.findKsCreatePin = State::FindKsCreatePin;
    g_sim = &s;
    for (InterfaceSpec& desc : interfaces)
        AddInterface(std::move(desc));
    s.thread = CreateThread(nullptr, 0, State::ClockThread, &s, 0, nullptr);
    s.previous = g_pDeviceCalls;
    g_pDeviceCalls = &s.table;
}

KsDeviceSim::~KsDeviceSim()
{
    State& s = *m_state;
    SetEvent(s.quit);
    WaitForSingleObject(s.thread, INFINITE);
    ::CloseHandle(s.thread);
    {
        std::lock_guard<SimLock> guard(s.lock);
        // Nothing stays pending on memory the simulator no longer watches.
        for (const Deferred& d : s.deferred)
            Complete(d.overlapped, kStatusCancelled, 0);
        for (HeldState& held : s.heldStates)
            held.pin = nullptr;
        s.ReleaseHeldStates(false);
        for (auto& entry : s.handles) {
            if (entry.second.kind == Handle::Pin)
                s.CancelAll(*entry.second.pin, kStatusCancelled);
            ::CloseHandle(entry.first);
        }
        for (auto& entry : s.infoSets)
            ::CloseHandle(entry.first);
    }
    g_pDeviceCalls = s.previous;
    g_sim = nullptr;
    ::CloseHandle(s.wake);
    ::CloseHandle(s.quit);
}

void KsDeviceSim::AddInterface(InterfaceSpec desc)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    auto device = std::make_unique<Device>();
    for (const PinSpec& pin : desc.filter.pins) {
        PinRecord record;
        record.instances = {pin.instances.PossibleCount, 0};
        device->pins.push_back(record);
    }
    device->desc = std::move(desc);
    m_state->devices.push_back(std::move(device));
}

void KsDeviceSim::SetKsUserPresent(bool present)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->ksUserPresent = present;
}

void KsDeviceSim::FailClassDevs(bool fail)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failClassDevs = fail;
}

void KsDeviceSim::RefuseProperty(const std::wstring& path, ULONG pinId, ULONG property,
                                 DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const ULONG key = property == KSPROPERTY_PIN_CTYPES ? kAnyPin : pinId;
    if (error == 0)
        m_state->Get(path).refused.erase({key, property});
    else
        m_state->Get(path).refused[{key, property}] = error;
}

void KsDeviceSim::SetPropertyAnswer(const std::wstring& path, ULONG pinId, ULONG property,
                                    std::vector<BYTE> answer)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const ULONG key = property == KSPROPERTY_PIN_CTYPES ? kAnyPin : pinId;
    m_state->Get(path).answers[{key, property}] = std::move(answer);
}

void KsDeviceSim::RefuseTopologyNodes(const std::wstring& path, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).refuseNodes = error;
}

void KsDeviceSim::SetTopologyAnswer(const std::wstring& path, std::vector<BYTE> answer)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    device.nodesAnswerSet = true;
    device.nodesAnswer = std::move(answer);
}

void KsDeviceSim::PendPropertyRequests(bool pend)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->pendProperties = pend;
}

void KsDeviceSim::RefuseStateChanges(DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->refuseStates = error;
}

void KsDeviceSim::FailPinCreation(const std::wstring& path, ULONG pinId, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    if (error == 0)
        m_state->Get(path).failCreate.erase(pinId);
    else
        m_state->Get(path).failCreate[pinId] = error;
}

void KsDeviceSim::FailFilterOpen(const std::wstring& path, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).failOpen = error;
}

void KsDeviceSim::FailStreamRequests(int count, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failStreamCount = count;
    m_state->failStreamError = error;
}

void KsDeviceSim::SwapCaptureCompletions(bool swap)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->swapCaptureCompletions = swap;
}

void KsDeviceSim::SetRecording(bool record)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->recording = record;
}

void KsDeviceSim::HoldStateChanges(bool hold)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->holdStates = hold;
    if (!hold) {
        m_state->ReleaseHeldStates(true);
        m_state->Wake();
    }
}

size_t KsDeviceSim::HeldStateChanges() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->heldStates.size();
}

int KsDeviceSim::CompletionsIntoFreedMemory() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->freedCompletions;
}

void KsDeviceSim::HoldStreamRequests(bool hold)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->holdStreams = hold;
    m_state->Wake();
}

bool KsDeviceSim::FinishQueuedRequest(const std::wstring& path, ULONG pinId, size_t position)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    for (auto& entry : m_state->handles) {
        if (entry.second.kind != Handle::Pin || entry.second.device != &device ||
            entry.second.pin->pinId != pinId)
            continue;
        std::deque<Request>& queue = entry.second.pin->queue;
        if (position >= queue.size())
            return false;
        const Request request = queue[position];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
        if (!entry.second.pin->render) {
            auto* samples = static_cast<int16_t*>(request.header->Data);
            for (ULONG f = 0; f < request.frames; ++f)
                for (int c = 0; c < kChannels; ++c)
                    samples[f * kChannels + c] = HbxPatternSample(f, c);
            request.header->DataUsed = request.frames * kFrameBytes;
        }
        ++device.pins[pinId].stats.completed;
        if (!Complete(request.overlapped, kStatusSuccess, request.header->Size))
            ++m_state->freedCompletions;
        return true;
    }
    return false;
}

void KsDeviceSim::Unplug(const std::wstring& path)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    device.present = false;
    for (auto& entry : m_state->handles) {
        if (entry.second.device != &device)
            continue;
        entry.second.gone = true;
        if (entry.second.kind == Handle::Pin) {
            m_state->CancelAll(*entry.second.pin, kStatusDeviceGone);
            entry.second.pin->state = KSSTATE_STOP;
        }
    }
}

void KsDeviceSim::Replug(const std::wstring& path)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).present = true;
}

void KsDeviceSim::SetCaptureGenerator(CaptureGenerator generator)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->generator = std::move(generator);
    m_state->loopback = false;
}

void KsDeviceSim::SetLoopback(ULONG delayFrames)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    if (delayFrames >= kLoopbackFrames)
        throw std::invalid_argument("loopback delay too long");
    m_state->loopback = true;
    m_state->loop.delay = delayFrames;
}

std::vector<int16_t> KsDeviceSim::Rendered(const std::wstring& path) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).rendered;
}

StreamStats KsDeviceSim::Stats(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    StreamStats stats = device.pins.at(pinId).stats;
    for (const auto& entry : m_state->handles)
        if (entry.second.kind == Handle::Pin && entry.second.device == &device &&
            entry.second.pin->pinId == pinId) {
            stats.queued += entry.second.pin->queue.size();
            stats.heldBack += entry.second.pin->heldBack != nullptr ? 1 : 0;
        }
    return stats;
}

std::vector<const void*> KsDeviceSim::QueuedData(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    std::vector<const void*> data;
    for (const auto& entry : m_state->handles)
        if (entry.second.kind == Handle::Pin && entry.second.device == &device &&
            entry.second.pin->pinId == pinId)
            for (const Request& request : entry.second.pin->queue)
                data.push_back(request.header->Data);
    return data;
}

std::vector<KSSTATE> KsDeviceSim::StatesSet(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).pins.at(pinId).states;
}

std::vector<BYTE> KsDeviceSim::LastConnectRequest() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->lastConnect;
}

ULONG KsDeviceSim::PinCreations() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->pinCreations;
}

ULONG KsDeviceSim::CurrentInstances(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).pins.at(pinId).instances.CurrentCount;
}

int KsDeviceSim::OpenHandles() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return static_cast<int>(m_state->handles.size());
}

int KsDeviceSim::OpenInfoSets() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return static_cast<int>(m_state->infoSets.size());
}

ULONG KsDeviceSim::PropertyRequests(const std::wstring& path, ULONG property) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const auto& counts = m_state->Get(path).propertyRequests;
    auto it = counts.find(property);
    return it == counts.end() ? 0 : it->second;
}

uint64_t KsDeviceSim::DeviceFrame() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->frameNow;
}

}  // namespace devsim
