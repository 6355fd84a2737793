#include "wasapi_fixture.h"

#include <cstring>

#include "settings/setting.h"

namespace wasapitest {

void CountingCapture(uint64_t m, int16_t samples[4])
{
    const uint16_t low = static_cast<uint16_t>(m);
    const uint16_t high = static_cast<uint16_t>(m >> 16);
    samples[0] = static_cast<int16_t>(low);
    samples[1] = static_cast<int16_t>(high | 0x4000);
    samples[2] = static_cast<int16_t>(~low);
    samples[3] = static_cast<int16_t>(low ^ 0x2C5A);
}

long long CaptureNumberOf(const int16_t frame[4])
{
    const uint16_t low = static_cast<uint16_t>(frame[0]);
    const uint16_t high = static_cast<uint16_t>(frame[1]);
    if ((high & 0x4000) == 0 || static_cast<uint16_t>(frame[2]) != static_cast<uint16_t>(~low) ||
        static_cast<uint16_t>(frame[3]) != (low ^ 0x2C5A))
        return -1;
    return (static_cast<long long>(high & 0x3FFF) << 16) | low;
}

ASIOError CountingHost::CreateBuffers(const std::vector<long>& inputs,
                                      const std::vector<long>& outputs, long size)
{
    bufferSize = size;
    inputChannels = inputs;
    inputFrames.reserve(200000);
    host.onSwitch = [this, inputs, outputs](long index, size_t number) {
        std::vector<ASIOBufferInfo>& infos = host.Infos();
        if (number >= 2) {
            const size_t first = (number - 2) * static_cast<size_t>(bufferSize);
            if (inputFrames.size() < first + static_cast<size_t>(bufferSize))
                inputFrames.resize(first + static_cast<size_t>(bufferSize), std::vector<int16_t>(4, 0));
            for (size_t i = 0; i < inputs.size(); ++i) {
                const auto* half = static_cast<const int16_t*>(infos[i].buffers[index]);
                for (long k = 0; k < bufferSize; ++k)
                    inputFrames[first + static_cast<size_t>(k)][static_cast<size_t>(inputs[i])] = half[k];
            }
        }
        for (size_t j = 0; j < outputs.size(); ++j) {
            auto* half = static_cast<int16_t*>(infos[inputs.size() + j].buffers[index]);
            for (long k = 0; k < bufferSize; ++k)
                half[k] = OutputSample(number * static_cast<uint64_t>(bufferSize) +
                                           static_cast<uint64_t>(k),
                                       outputs[j]);
        }
    };
    return host.CreateBuffers(inputs, outputs, size);
}

void WasapiTest::SetUp()
{
    m_log.Open(m_folder.File(L"driver.log").c_str());
    m_savedLog = g_pLog;
    g_pLog = &m_log;
    m_savedSettings = g_pSetting->Path();
    g_pSetting->SetPath(m_folder.File(L"settings.ini"));
}

void WasapiTest::TearDown()
{
    g_pSetting->SetPath(m_savedSettings);
    g_pLog = m_savedLog;
}

void WasapiTest::WriteConfig(const std::vector<std::pair<const wchar_t*, int>>& keys)
{
    for (const auto& key : keys)
        WritePrivateProfileStringW(L"Config", key.first, std::to_wstring(key.second).c_str(),
                                   g_pSetting->Path().c_str());
}

CGrenlowWASAPI* WasapiTest::Create()
{
    HRESULT hr = S_OK;
    CUnknown* object = CreateGrenlowWASAPI(nullptr, &hr);
    EXPECT_EQ(S_OK, hr);
    auto* driver = static_cast<CGrenlowWASAPI*>(object);
    driver->NonDelegatingAddRef();
    return driver;
}

std::vector<std::wstring> WasapiTest::LogTexts() const
{
    std::vector<std::wstring> texts;
    for (const std::wstring& line : testenv::SplitLines(testenv::ReadUtf16(m_folder.File(L"driver.log")))) {
        const size_t stamp = line.find(L"> ");
        if (stamp != std::wstring::npos)
            texts.push_back(line.substr(stamp + 2));
    }
    return texts;
}

bool WasapiTest::LogHas(const std::wstring& text) const
{
    for (const std::wstring& t : LogTexts())
        if (t == text)
            return true;
    return false;
}

}  // namespace wasapitest
