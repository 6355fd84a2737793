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
        // From inside a streaming bufferSwitch while another host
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
    // exchange would call a missing bufferSwitch from a driver thread, and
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
        // From inside a streaming bufferSwitch while another host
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
