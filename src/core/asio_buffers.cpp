// The ASIO double buffers: one block of 2 x bufferSize samples per channel,
// half 0 first, half 1 bufferSize samples later.
#include <cstring>
#include <new>

#include "core/driver_object.h"
#include "diagnostics/log.h"

namespace {

// 2 x bufferSize must stay a valid long frame index in the frame exchange.
constexpr long kMaxBufferSize = 0x3FFFFFFF;

}  // namespace

int16_t* CGrenlowDriver::AllocateBlock(size_t samples)
{
    return new (std::nothrow) int16_t[samples];
}

void CGrenlowDriver::FreeBlock(int16_t* block) { delete[] block; }

void CGrenlowDriver::FreeBlocks(int16_t** blocks, long& count)
{
    // The count goes first: a frame exchange that runs on after a host call
    // (disposeBuffers from inside bufferSwitch) sees no block at all.
    const long blockCount = count;
    count = 0;
    for (long j = 0; j < blockCount; ++j) {
        FreeBlock(blocks[j]);
        blocks[j] = nullptr;
    }
}

ASIOError CGrenlowDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                        long newBufferSize, ASIOCallbacks* hostCallbacks)
{
    const HostCall call(this);
    if (!call.Held()) {
        // From inside the render thread's bufferSwitch while another host
        // call runs: streaming ends as createBuffers would end it, nothing else.
        RequestStop();
        return ASE_InvalidMode;
    }
    if (!IsReadyForBuffers())
        return ASE_InvalidMode;
    if (newBufferSize < MinBufferSize())
        return ASE_InvalidParameter;
    // No block of that size can be had, and the frame exchange counts to
    // 2 x bufferSize in a long.
    if (newBufferSize > kMaxBufferSize)
        return ASE_NoMemory;
    // What the host hands over is checked before anything changes: the frame
    // exchange would call a missing bufferSwitch on the render thread, and
    // buffers that no host is told of would stream to nobody.
    if (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr) ||
        hostCallbacks == nullptr || hostCallbacks->bufferSwitch == nullptr)
        return ASE_InvalidParameter;

    LogLine(CreateBuffersLogFormat(), static_cast<int>(numChannels),
            static_cast<int>(newBufferSize));

    // Streaming stops before anything changes: the render thread must never
    // run the new size or call the new host over the old blocks.
    disposeBuffers();
    if (StreamingThreadLeft())
        return ASE_InvalidMode;  // it may still use the old blocks: they stay
    bufferSize = newBufferSize;
    std::memset(inputChannels, 0, sizeof inputChannels);
    std::memset(outputChannels, 0, sizeof outputChannels);

    const size_t blockSamples = 2 * static_cast<size_t>(newBufferSize);
    bool outOfMemory = false;
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& entry = bufferInfos[i];
        const bool isInput = entry.isInput != ASIOFalse;
        long& count = isInput ? inputCount : outputCount;
        if (entry.channelNum < 0 || entry.channelNum >= kInputChannels || count >= kMaxBuffers) {
            disposeBuffers();
            // The host must not touch what it was handed before the error.
            for (long k = 0; k <= i; ++k)
                bufferInfos[k].buffers[0] = bufferInfos[k].buffers[1] = nullptr;
            return ASE_InvalidParameter;
        }
        long* channels = isInput ? inputChannels : outputChannels;
        int16_t** blocks = isInput ? inputBuffers : outputBuffers;
        int16_t* block = AllocateBlock(blockSamples);
        channels[count] = entry.channelNum;
        blocks[count] = block;
        if (block != nullptr) {
            // Inputs are handed to the host before anything is captured: silence, not heap.
            std::memset(block, 0, blockSamples * sizeof(int16_t));
            entry.buffers[0] = block;
            entry.buffers[1] = block + newBufferSize;
        } else {
            entry.buffers[0] = entry.buffers[1] = nullptr;
            outOfMemory = true;
        }
        ++count;
    }
    if (outOfMemory) {
        disposeBuffers();
        for (long k = 0; k < numChannels; ++k)
            bufferInfos[k].buffers[0] = bufferInfos[k].buffers[1] = nullptr;
        return ASE_NoMemory;
    }

    m_outputsCoverFrame = CoversEveryChannel(outputChannels, outputCount);
    m_inputsCoverFrame = CoversEveryChannel(inputChannels, inputCount);
    callbacks = hostCallbacks;
    AskHostWhatItTakes();
    UpdateNotifyIcon();
    return ASE_OK;
}

bool CGrenlowDriver::CoversEveryChannel(const long* channels, long count)
{
    if (count != kFrameChannels)
        return false;
    unsigned seen = 0;
    for (long j = 0; j < count; ++j)
        seen |= 1u << channels[j];
    return seen == (1u << kFrameChannels) - 1;
}

ASIOError CGrenlowDriver::disposeBuffers()
{
    const HostCall call(this);
    if (!call.Held()) {
        // From inside the render thread's bufferSwitch while another host
        // call runs: the host is not called again; the blocks go with the
        // next createBuffers, disposeBuffers or the object.
        RequestStop();
        return ASE_OK;
    }
    stop();
    callbacks = nullptr;
    if (StreamingThreadLeft()) {
        // A thread that did not end may still be inside bufferSwitch with them.
        LogThreadLeft(L"the buffers are kept");
        return ASE_OK;
    }
    FreeBlocks(inputBuffers, inputCount);
    FreeBlocks(outputBuffers, outputCount);
    return ASE_OK;
}

ASIOError CGrenlowDriver::outputReady()
{
    for (long j = 0; j < inputCount; ++j)
        if (inputBuffers[j] == nullptr)
            return ASE_NotPresent;
    for (long j = 0; j < outputCount; ++j)
        if (outputBuffers[j] == nullptr)
            return ASE_NotPresent;
    return ASE_OK;
}

void CGrenlowDriver::MoveOutputs(int16_t* frames, long position, long run) const
{
    if (outputCount == kFrameChannels && m_outputsCoverFrame) {
        // A buffer for every device channel: one pass writes whole frames.
        const int16_t* b0 = outputBuffers[0] + position;
        const int16_t* b1 = outputBuffers[1] + position;
        const int16_t* b2 = outputBuffers[2] + position;
        const int16_t* b3 = outputBuffers[3] + position;
        const long c0 = outputChannels[0], c1 = outputChannels[1];
        const long c2 = outputChannels[2], c3 = outputChannels[3];
        for (long k = 0; k < run; ++k) {
            int16_t* frame = frames + kFrameChannels * k;
            frame[c0] = b0[k];
            frame[c1] = b1[k];
            frame[c2] = b2[k];
            frame[c3] = b3[k];
        }
        return;
    }
    // Channel by channel; the later of two buffers on one channel wins, as
    // frame by frame.
    for (long j = 0; j < outputCount; ++j) {
        const int16_t* block = outputBuffers[j];
        if (block == nullptr)
            continue;
        const int16_t* from = block + position;
        int16_t* to = frames + outputChannels[j];
        for (long k = 0; k < run; ++k)
            to[kFrameChannels * k] = from[k];
    }
}

void CGrenlowDriver::MoveInputs(const int16_t* frames, long position, long run)
{
    if (inputCount == kFrameChannels && m_inputsCoverFrame) {
        int16_t* b0 = inputBuffers[0] + position;
        int16_t* b1 = inputBuffers[1] + position;
        int16_t* b2 = inputBuffers[2] + position;
        int16_t* b3 = inputBuffers[3] + position;
        const long c0 = inputChannels[0], c1 = inputChannels[1];
        const long c2 = inputChannels[2], c3 = inputChannels[3];
        for (long k = 0; k < run; ++k) {
            const int16_t* frame = frames + kFrameChannels * k;
            b0[k] = frame[c0];
            b1[k] = frame[c1];
            b2[k] = frame[c2];
            b3[k] = frame[c3];
        }
        return;
    }
    for (long j = 0; j < inputCount; ++j) {
        int16_t* block = inputBuffers[j];
        if (block == nullptr)
            continue;
        int16_t* to = block + position;
        const int16_t* from = frames + inputChannels[j];
        for (long k = 0; k < run; ++k)
            to[k] = from[kFrameChannels * k];
    }
}

void CGrenlowDriver::SilenceInputs(long position, long run)
{
    // A frame that was not captured is silence: samples kept from the cycle
    // before would be recorded twice.
    for (long j = 0; j < inputCount; ++j)
        if (inputBuffers[j] != nullptr)
            std::memset(inputBuffers[j] + position, 0, static_cast<size_t>(run) * sizeof(int16_t));
}

long CGrenlowDriver::ExchangeFrames(int16_t* frames, long count, const int16_t* captured,
                                    long capturedCount)
{
    long done = 0;
    while (done < count) {
        // Read afresh after every host call: the host may have disposed or
        // recreated the buffers from inside bufferSwitch.
        const long size = bufferSize;
        if (size <= 0)
            return done;
        long position = bufferPosition;
        if (position < 0 || position >= 2 * size)
            position = 0;
        const long boundary = position < size ? size : 2 * size;
        const long run = count - done < boundary - position ? count - done : boundary - position;

        // The run up to the next half boundary moves in one go.
        MoveOutputs(frames + kFrameChannels * done, position, run);
        long withCapture = capturedCount - done;
        withCapture = withCapture < 0 ? 0 : (withCapture > run ? run : withCapture);
        if (withCapture > 0)
            MoveInputs(captured + kFrameChannels * done, position, withCapture);
        if (withCapture < run)
            SilenceInputs(position + withCapture, run - withCapture);

        done += run;
        position += run;
        if (position < boundary) {
            bufferPosition = position;
            continue;
        }
        const long half = boundary == size ? 0 : 1;
        bufferPosition = half == 0 ? position : 0;
        if (callbacks != nullptr) {
            const bool wasRunning = running.load(std::memory_order_relaxed);
            SwitchToHost(half);
            // Stopped inside bufferSwitch, or by another thread meanwhile.
            if ((wasRunning && !running.load(std::memory_order_acquire)) ||
                m_callsToHostEnded.load(std::memory_order_acquire))
                return done;
        }
    }
    return done;
}

bool CGrenlowDriver::BeginStreaming(const KeepAlive* hold)
{
    bufferPosition = 0;
    m_hostClock.Reset();
    m_resetRequested = false;
    m_callsToHostEnded.store(false, std::memory_order_release);
    const unsigned run = ++m_runs;
    // The second call only when the first did not end streaming (a stop,
    // disposeBuffers, createBuffers or Release made inside it).
    for (long half = 0; half < 2; ++half) {
        if (callbacks == nullptr || m_callsToHostEnded.load(std::memory_order_acquire) ||
            m_runs != run)
            break;
        SwitchToHost(half);
        if (hold != nullptr && hold->OnlyOneLeft()) {
            // Released inside: the object goes once start returns.
            EndCallsToHost();
            running = false;
        }
    }
    return m_runs == run && !m_callsToHostEnded.load(std::memory_order_acquire);
}
