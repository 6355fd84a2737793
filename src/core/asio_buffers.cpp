// The ASIO double buffers: one block of 2 x m_prepared.bufferSize samples per channel,
// half 0 first, half 1 m_prepared.bufferSize samples later.
#include <cstring>
#include <new>

#include "core/driver_object.h"
#include "diagnostics/log.h"

namespace {

// 2 x m_prepared.bufferSize must stay a valid long frame index in the frame exchange.
constexpr long kMaxBufferSize = 0x3FFFFFFF;

}  // namespace

int16_t* CGrenlowDriver::AllocateBlock(size_t samples)
{
    return new (std::nothrow) int16_t[samples];
}

void CGrenlowDriver::FreeBlock(int16_t* block) { delete[] block; }

bool CGrenlowDriver::SampleBlocks::Whole() const
{
    for (long j = 0; j < m_count; ++j)
        if (m_blocks[j] == nullptr)
            return false;
    return true;
}

int16_t* CGrenlowDriver::SampleBlocks::Add(long channel, size_t samples)
{
    int16_t* block = m_driver.AllocateBlock(samples);
    m_channels[m_count] = channel;
    m_blocks[m_count] = block;
    ++m_count;
    return block;
}

void CGrenlowDriver::SampleBlocks::Free()
{
    const long blockCount = m_count;
    m_count = 0;
    for (long j = 0; j < blockCount; ++j) {
        m_driver.FreeBlock(m_blocks[j]);
        m_blocks[j] = nullptr;
        m_channels[j] = 0;
    }
}

void CGrenlowDriver::FreeAllBlocks()
{
    m_prepared.inputs.Free();
    m_prepared.outputs.Free();
}

ASIOError CGrenlowDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                        long newBufferSize, ASIOCallbacks* hostCallbacks)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NoMemory), [&] {
        return CreateHostBuffers(bufferInfos, numChannels, newBufferSize, hostCallbacks);
    });
}

ASIOError CGrenlowDriver::CreateHostBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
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
    if (newBufferSize < m_traits.bufferSizes.min)
        return ASE_InvalidParameter;
    // No block of that size can be had, and the frame exchange counts to
    // 2 x m_prepared.bufferSize in a long.
    if (newBufferSize > kMaxBufferSize)
        return ASE_NoMemory;
    // What the host hands over is checked before anything changes: the frame
    // exchange would call a missing bufferSwitch on the render thread, and
    // buffers that no host is told of would stream to nobody.
    if (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr) ||
        hostCallbacks == nullptr || hostCallbacks->bufferSwitch == nullptr)
        return ASE_InvalidParameter;

    LogLine(m_traits.createBuffersLogFormat, static_cast<int>(numChannels),
            static_cast<int>(newBufferSize));

    // Streaming stops before anything changes: the render thread must never
    // run the new size or call the new host over the old blocks.
    DisposeHostBuffers();
    if (StreamingThreadLeft())
        return ASE_InvalidMode;  // it may still use the old blocks: they stay
    // The old blocks are gone, and with them the channels they served.
    m_prepared.bufferSize = newBufferSize;

    const size_t blockSamples = 2 * static_cast<size_t>(newBufferSize);
    bool outOfMemory = false;
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& entry = bufferInfos[i];
        SampleBlocks& blocks = entry.isInput != ASIOFalse ? m_prepared.inputs : m_prepared.outputs;
        if (entry.channelNum < 0 || entry.channelNum >= kInputChannels || blocks.Full()) {
            DisposeHostBuffers();
            // The host must not touch what it was handed before the error.
            for (long k = 0; k <= i; ++k)
                bufferInfos[k].buffers[0] = bufferInfos[k].buffers[1] = nullptr;
            return ASE_InvalidParameter;
        }
        int16_t* block = blocks.Add(entry.channelNum, blockSamples);
        if (block != nullptr) {
            // Inputs are handed to the host before anything is captured: silence, not heap.
            std::memset(block, 0, blockSamples * sizeof(int16_t));
            entry.buffers[0] = block;
            entry.buffers[1] = block + newBufferSize;
        } else {
            entry.buffers[0] = entry.buffers[1] = nullptr;
            outOfMemory = true;
        }
    }
    if (outOfMemory) {
        DisposeHostBuffers();
        for (long k = 0; k < numChannels; ++k)
            bufferInfos[k].buffers[0] = bufferInfos[k].buffers[1] = nullptr;
        return ASE_NoMemory;
    }

    m_prepared.outputsCoverFrame = CoversEveryChannel(m_prepared.outputs);
    m_prepared.inputsCoverFrame = CoversEveryChannel(m_prepared.inputs);
    m_prepared.callbacks = hostCallbacks;
    AskHostWhatItTakes();
    UpdateNotifyIcon();
    return ASE_OK;
}

bool CGrenlowDriver::CoversEveryChannel(const SampleBlocks& blocks)
{
    if (blocks.Count() != kFrameChannels)
        return false;
    unsigned seen = 0;
    for (long j = 0; j < blocks.Count(); ++j)
        seen |= 1u << blocks.Channel(j);
    return seen == (1u << kFrameChannels) - 1;
}

ASIOError CGrenlowDriver::disposeBuffers()
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [this] { return DisposeHostBuffers(); });
}

ASIOError CGrenlowDriver::DisposeHostBuffers()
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
    m_prepared.callbacks = nullptr;
    if (StreamingThreadLeft()) {
        // A thread that did not end may still be inside bufferSwitch with them.
        LogThreadLeft(L"the buffers are kept");
        return ASE_OK;
    }
    FreeAllBlocks();
    return ASE_OK;
}

ASIOError CGrenlowDriver::outputReady()
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [this]() -> ASIOError {
        return m_prepared.inputs.Whole() && m_prepared.outputs.Whole() ? ASE_OK : ASE_NotPresent;
    });
}

void CGrenlowDriver::MoveOutputs(int16_t* frames, long position, long run) const
{
    const SampleBlocks& outputs = m_prepared.outputs;
    if (outputs.Count() == kFrameChannels && m_prepared.outputsCoverFrame) {
        // A buffer for every device channel: one pass writes whole frames.
        const int16_t* b0 = outputs.Block(0) + position;
        const int16_t* b1 = outputs.Block(1) + position;
        const int16_t* b2 = outputs.Block(2) + position;
        const int16_t* b3 = outputs.Block(3) + position;
        const long c0 = outputs.Channel(0), c1 = outputs.Channel(1);
        const long c2 = outputs.Channel(2), c3 = outputs.Channel(3);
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
    for (long j = 0; j < outputs.Count(); ++j) {
        const int16_t* block = outputs.Block(j);
        if (block == nullptr)
            continue;
        const int16_t* from = block + position;
        int16_t* to = frames + outputs.Channel(j);
        for (long k = 0; k < run; ++k)
            to[kFrameChannels * k] = from[k];
    }
}

void CGrenlowDriver::MoveInputs(const int16_t* frames, long position, long run)
{
    const SampleBlocks& inputs = m_prepared.inputs;
    if (inputs.Count() == kFrameChannels && m_prepared.inputsCoverFrame) {
        int16_t* b0 = inputs.Block(0) + position;
        int16_t* b1 = inputs.Block(1) + position;
        int16_t* b2 = inputs.Block(2) + position;
        int16_t* b3 = inputs.Block(3) + position;
        const long c0 = inputs.Channel(0), c1 = inputs.Channel(1);
        const long c2 = inputs.Channel(2), c3 = inputs.Channel(3);
        for (long k = 0; k < run; ++k) {
            const int16_t* frame = frames + kFrameChannels * k;
            b0[k] = frame[c0];
            b1[k] = frame[c1];
            b2[k] = frame[c2];
            b3[k] = frame[c3];
        }
        return;
    }
    for (long j = 0; j < inputs.Count(); ++j) {
        int16_t* block = inputs.Block(j);
        if (block == nullptr)
            continue;
        int16_t* to = block + position;
        const int16_t* from = frames + inputs.Channel(j);
        for (long k = 0; k < run; ++k)
            to[k] = from[kFrameChannels * k];
    }
}

void CGrenlowDriver::SilenceInputs(long position, long run)
{
    // A frame that was not captured is silence: samples kept from the cycle
    // before would be recorded twice.
    const SampleBlocks& inputs = m_prepared.inputs;
    for (long j = 0; j < inputs.Count(); ++j)
        if (inputs.Block(j) != nullptr)
            std::memset(inputs.Block(j) + position, 0, static_cast<size_t>(run) * sizeof(int16_t));
}

long CGrenlowDriver::ExchangeFrames(int16_t* frames, long count, const int16_t* captured,
                                    long capturedCount)
{
    long done = 0;
    while (done < count) {
        // Read afresh after every host call: the host may have disposed or
        // recreated the buffers from inside bufferSwitch.
        const long size = m_prepared.bufferSize;
        if (size <= 0)
            return done;
        long position = m_run.bufferPosition;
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
            m_run.bufferPosition = position;
            continue;
        }
        const long half = boundary == size ? 0 : 1;
        m_run.bufferPosition = half == 0 ? position : 0;
        if (m_prepared.callbacks != nullptr) {
            const bool wasRunning = m_run.running.load(std::memory_order_relaxed);
            SwitchToHost(half);
            // Stopped inside bufferSwitch, or by another thread meanwhile.
            if ((wasRunning && !IsRunning()) ||
                m_callsToHostEnded.load(std::memory_order_acquire))
                return done;
        }
    }
    return done;
}

bool CGrenlowDriver::BeginStreaming(const KeepAlive* hold)
{
    m_run.bufferPosition = 0;
    m_hostClock.Reset();
    m_resetRequested = false;
    m_callsToHostEnded.store(false, std::memory_order_release);
    const unsigned run = ++m_runs;
    // The second call only when the first did not end streaming (a stop,
    // disposeBuffers, createBuffers or Release made inside it).
    for (long half = 0; half < 2; ++half) {
        if (m_prepared.callbacks == nullptr || m_callsToHostEnded.load(std::memory_order_acquire) ||
            m_runs != run)
            break;
        SwitchToHost(half);
        if (hold != nullptr && hold->OnlyOneLeft()) {
            // Released inside: the object goes once start returns.
            EndCallsToHost();
            StopRunning();
        }
    }
    return m_runs == run && !m_callsToHostEnded.load(std::memory_order_acquire);
}
