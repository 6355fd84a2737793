#include "host/test_host.h"

namespace {

// The callbacks carry no context: one host is current at a time.
TestHost* g_currentHost = nullptr;

}  // namespace

int16_t PatternSample(size_t switchNumber, long channel, long frame)
{
    return static_cast<int16_t>((switchNumber % 3) * 10000 + channel * 1000 + frame);
}

TestHost::TestHost(IASIO* driver) : m_driver(driver), m_records(kMaxRecords)
{
    m_callbacks.bufferSwitch = OnBufferSwitch;
    m_callbacks.sampleRateDidChange = OnSampleRateDidChange;
    m_callbacks.asioMessage = OnAsioMessage;
    m_callbacks.bufferSwitchTimeInfo = OnBufferSwitchTimeInfo;
    g_currentHost = this;
}

TestHost::~TestHost()
{
    if (m_driver != nullptr)
        m_driver->Release();
    if (g_currentHost == this)
        g_currentHost = nullptr;
}

ASIOError TestHost::CreateBuffers(const std::vector<long>& inputs, const std::vector<long>& outputs,
                                  long bufferSize)
{
    m_infos.clear();
    for (long channel : inputs)
        m_infos.push_back(ASIOBufferInfo{ASIOTrue, channel, {nullptr, nullptr}});
    for (long channel : outputs)
        m_infos.push_back(ASIOBufferInfo{ASIOFalse, channel, {nullptr, nullptr}});
    m_bufferSize = bufferSize;
    return m_driver->createBuffers(m_infos.empty() ? nullptr : m_infos.data(),
                                   static_cast<long>(m_infos.size()), bufferSize, &m_callbacks);
}

int16_t TestHost::Sample(size_t info, long half, long k) const
{
    return static_cast<const int16_t*>(m_infos[info].buffers[half])[k];
}

void TestHost::SetSample(size_t info, long half, long k, int16_t value)
{
    static_cast<int16_t*>(m_infos[info].buffers[half])[k] = value;
}

void TestHost::Record(long index, ASIOBool directProcess, bool withTimeInfo,
                      const ASIOTime* time)
{
    const size_t n = m_count.load(std::memory_order_relaxed);
    if (fillOutputs) {
        for (size_t i = 0; i < m_infos.size(); ++i) {
            if (m_infos[i].isInput || m_infos[i].buffers[index] == nullptr)
                continue;
            int16_t* half = static_cast<int16_t*>(m_infos[i].buffers[index]);
            for (long k = 0; k < m_bufferSize; ++k)
                half[k] = PatternSample(n, m_infos[i].channelNum, k);
        }
    }
    if (n < kMaxRecords) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        SwitchRecord& record = m_records[n];
        record = SwitchRecord{index, directProcess, GetCurrentThreadId(), now.QuadPart,
                              timer(), withTimeInfo, {}};
        if (time != nullptr)
            record.timeInfo = time->timeInfo;
        m_count.store(n + 1, std::memory_order_release);
    }
    if (onSwitch)
        onSwitch(index, n);
}

void TestHost::OnBufferSwitch(long index, ASIOBool directProcess)
{
    if (g_currentHost != nullptr)
        g_currentHost->Record(index, directProcess, false, nullptr);
}

void TestHost::OnSampleRateDidChange(ASIOSampleRate) {}

int TestHost::MessageCount(long selector) const
{
    return selector >= 0 && selector <= kMaxSelector ? m_messages[selector].load() : 0;
}

long TestHost::Answer(long selector, long value)
{
    if (selector >= 0 && selector <= kMaxSelector)
        ++m_messages[selector];
    switch (selector) {
    case kAsioSelectorSupported:
        if (value == kAsioSupportsTimeInfo)
            return answers.timeInfoSelector ? 1 : 0;
        if (value == kAsioResetRequest)
            return answers.resetSelector ? 1 : 0;
        return 0;
    case kAsioSupportsTimeInfo:
        return answers.timeInfo ? 1 : 0;
    case kAsioResetRequest:
        return answers.resetSelector ? 1 : 0;
    default:
        return 0;
    }
}

long TestHost::OnAsioMessage(long selector, long value, void*, double*)
{
    return g_currentHost != nullptr ? g_currentHost->Answer(selector, value) : 0;
}

ASIOTime* TestHost::OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess)
{
    if (g_currentHost != nullptr)
        g_currentHost->Record(index, directProcess, true, params);
    return nullptr;
}
