// The Kernel Streaming face's stream requests: taken in, played or captured
// frame by frame as device time moves, completed in order or cancelled.
#include "device_sim/ks_sim_state.h"

#include <algorithm>
#include <cstdio>

namespace devsim {

using namespace kssim;

void KsDeviceSim::State::PlayFrame(PinInstance& pin, uint64_t frame)
{
    PinRecord& record = pin.device->pins[pin.pinId];
    if (pin.queue.empty() || starveRender > 0) {
        // Run dry: silence, and the stream's position stands, so that every
        // later frame plays that much later.
        HbxLoopSilence(&loop, frame);
        ++record.stats.starvedFrames;
        if (starveRender > 0)
            --starveRender;
        else
            pin.starved = true;
        return;
    }
    Request& request = pin.queue.front();
    ++pin.position;
    if (request.fails) {
        // Its slot passes in silence: the device's clock does not wait for it.
        HbxLoopSilence(&loop, frame);
        ++record.stats.failedFrames;
        if (++request.done == request.frames)
            Finish(pin, kStatusUnsuccessful);
        return;
    }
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

void KsDeviceSim::State::CaptureFrame(PinInstance& pin, uint64_t frame)
{
    PinRecord& record = pin.device->pins[pin.pinId];
    // A frame no request takes is lost, but the stream's clock runs on: its
    // position counts it, and the next request is stamped as coming after
    // a discontinuity.
    const auto lose = [&] {
        ++record.stats.lostFrames;
        if (pin.mostQueued > 0)
            ++record.stats.lostMidStream;  // not the moment before the first request
        if (pin.begun) {
            ++pin.position;
            pin.discontinuity = true;
        }
    };
    // A sender that is late leaves the device no request once the one it is
    // filling is full.
    const bool late = loseCapture > 0 && (pin.queue.empty() || pin.queue.front().done == 0);
    if (pin.queue.empty() || late) {
        if (late)
            --loseCapture;
        lose();
        return;
    }
    pin.begun = true;
    if (pin.queue.front().fails) {
        Request& failing = pin.queue.front();
        lose();
        if (++failing.done == failing.frames)
            Finish(pin, kStatusUnsuccessful);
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
    if (request.done == 0) {
        // The stream time of the request's first frame, in 100 ns units.
        request.header->PresentationTime.Time =
            static_cast<LONGLONG>(pin.position * 10000000ull / HBX_SAMPLE_RATE);
        request.header->PresentationTime.Numerator = 1;
        request.header->PresentationTime.Denominator = 1;
        request.header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
        if (pin.discontinuity)
            request.header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
        pin.discontinuity = false;
    }
    ++pin.position;
    BYTE* data = static_cast<BYTE*>(request.header->Data) +
                 static_cast<size_t>(request.done) * kFrameBytes;
    memcpy(data, &value, kFrameBytes);
    ++record.stats.frames;
    if (++request.done == request.frames)
        Finish(pin, kStatusSuccess);
}

// Completes the oldest request of a pin.
void KsDeviceSim::State::Finish(PinInstance& pin, DWORD status)
{
    Request request = pin.queue.front();
    pin.queue.pop_front();
    PinRecord& record = pin.device->pins[pin.pinId];
    if (status == kStatusSuccess) {
        if (!pin.render)
            request.header->DataUsed = request.done * kFrameBytes;
        ++record.stats.completed;
        if (recording)
            record.stats.completionTimes.push_back(SimClock::Stamp());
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

// A finished capture request held back for its successor completes now.
void KsDeviceSim::State::ReleaseHeldBack(PinInstance& pin)
{
    if (pin.heldBack != nullptr)
        if (!Complete(pin.heldBack, kStatusSuccess, pin.heldBackBytes))
            ++freedCompletions;
    pin.heldBack = nullptr;
}

// Every pending request of a pin, newest first (as the system cancels them).
void KsDeviceSim::State::CancelAll(PinInstance& pin, DWORD status, DWORD onlyThread)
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

void KsDeviceSim::State::Advance(uint64_t until)
{
    std::vector<PinInstance*> pins = RunningPins();
    const bool playing = std::any_of(pins.begin(), pins.end(), [](const PinInstance* pin) { return pin->render; });
    for (; frameNow < until; ++frameNow) {
        if (!playing)
            HbxLoopSilence(&loop, frameNow);  // an idle output sends silence down the cable
        for (PinInstance* pin : pins)
            if (pin->state == KSSTATE_RUN) {
                if (pin->render)
                    PlayFrame(*pin, frameNow);
                else
                    CaptureFrame(*pin, frameNow);
            }
    }
}

// The device starts from idle. Between two runs a real device's time goes on
// far longer than the cable's delay, so what the last run played has come
// back and gone; the fast clock stands still meanwhile and would hand it to
// the next run's inputs.
void KsDeviceSim::State::DrainLoop()
{
    for (uint64_t frame = frameNow > loop.delay ? frameNow - loop.delay : 0; frame < frameNow; ++frame)
        HbxLoopSilence(&loop, frame);
}

BOOL KsDeviceSim::State::Stream(Handle& handle, bool write, void* in, DWORD inSize, void* out,
                                DWORD outSize, DWORD* returned, OVERLAPPED* overlapped)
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
    // A header or overlapped record the device still holds, handed over again:
    // the kernel would write into memory its sender is refilling. Refused, and
    // said out loud.
    for (const auto& entry : handles) {
        if (entry.second.kind != Handle::Pin)
            continue;
        for (const Request& held : entry.second.pin->queue)
            if (held.header == header || held.overlapped == overlapped) {
                ++handle.device->pins[pin.pinId].stats.resentPending;
                std::fprintf(stderr, "device simulator: a %s request was handed over again while still pending\n",
                             write ? "render" : "capture");
                return Fail(ERROR_INVALID_PARAMETER, returned);
            }
    }

    Request request = {header, overlapped, GetCurrentThreadId(),
                       (write ? header->DataUsed : header->FrameExtent) / kFrameBytes};
    if (write && failPlayedCount > 0) {
        --failPlayedCount;
        request.fails = true;
    }
    if (!write && failCapturedCount > 0) {
        --failCapturedCount;
        request.fails = true;
    }
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    if (request.frames == 0) {
        Complete(overlapped, kStatusSuccess, header->Size);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // A request serves frames from the one due now on, never frames that
    // passed while the clock thread was late.
    if (clock.Kind() == Clock::RealTime && !holdStreams)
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

}  // namespace devsim
