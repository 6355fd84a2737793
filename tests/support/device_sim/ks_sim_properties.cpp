// The Kernel Streaming face's property answers: the pins' KSPROPSETID_Pin
// answers from the device model, the topology nodes, and the pins' states,
// set at once, from the clock thread (pending) or kept by the device.
#include "device_sim/ks_sim_state.h"

namespace devsim {

using namespace kssim;

namespace {

template <class T>
std::vector<BYTE> Bytes(const T& value)
{
    std::vector<BYTE> out(sizeof(T));
    memcpy(out.data(), &value, sizeof(T));
    return out;
}

}  // namespace

std::vector<BYTE> KsDeviceSim::State::MultipleItem(const void* items, ULONG count, ULONG itemSize)
{
    KSMULTIPLE_ITEM header = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + count * itemSize),
                              count};
    std::vector<BYTE> answer(header.Size);
    memcpy(answer.data(), &header, sizeof(header));
    if (count != 0)
        memcpy(answer.data() + sizeof(header), items, count * itemSize);
    return answer;
}

// The answer to a KSPROPSETID_Pin get, or an error.
DWORD KsDeviceSim::State::PinAnswer(Device& device, ULONG pinId, ULONG property,
                                    std::vector<BYTE>* answer)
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
BOOL KsDeviceSim::State::Answer(const std::vector<BYTE>& answer, void* out, DWORD outSize,
                                DWORD* returned, OVERLAPPED* overlapped)
{
    uint32_t bytes = 0;
    const uint32_t status =
        HbxAnswerStatus(static_cast<uint32_t>(answer.size()), outSize, &bytes);
    if (status == HBX_STATUS_SUCCESS && !answer.empty())
        memcpy(out, answer.data(), answer.size());
    return Finish(status, ErrorOf(status), bytes, returned, overlapped);
}

// Ends a property request at once, or from the clock thread when pending.
BOOL KsDeviceSim::State::Finish(DWORD status, DWORD error, DWORD bytes, DWORD* returned,
                                OVERLAPPED* overlapped)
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

// The device gives its held state requests back at last. Their records
// must still be the caller's: memory the caller freed to no-access pages
// or an event it closed counts as a completion into freed memory.
void KsDeviceSim::State::ReleaseHeldStates(bool apply)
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

BOOL KsDeviceSim::State::Property(Handle& handle, void* in, DWORD inSize, void* out, DWORD outSize,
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

    if (handle.kind == Handle::Pin &&
        HbxSameGuid(reinterpret_cast<const HbxGuid*>(&property.Set), &kHbxPropsetAudio)) {
        if (property.Id != HBX_AUDIO_POSITION || !get)
            return Fail(ERROR_NOT_FOUND, returned);
        if (refusePositions)
            return Fail(ERROR_NOT_FOUND, returned);
        const PinInstance& pin = *handle.pin;
        uint64_t held = 0;
        for (const Request& request : pin.queue)
            held += request.frames - request.done;
        const KSAUDIO_POSITION position = {pin.position * kFrameBytes, (pin.position + held) * kFrameBytes};
        return Answer(Bytes(position), out, outSize, returned, overlapped);
    }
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
        if (clock.Kind() == Clock::RealTime && !holdStreams)
            Advance(RealTimeTarget());
        if (state == KSSTATE_RUN && pin.state != KSSTATE_RUN && RunningPins().empty())
            DrainLoop();
        pin.state = state;
        // A stopped pin ends what it holds; a paused one keeps it.
        if (state == KSSTATE_STOP) {
            CancelAll(pin, kStatusCancelled);
            pin.starved = false;
            pin.mostQueued = 0;
            pin.position = 0;
            pin.begun = false;
            pin.discontinuity = false;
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

}  // namespace devsim
