#pragma once
// What the WASAPI back-end tests share: a simulated system, a settings file
// and a log of the test's own, and a host that fills every output half with a
// running count and records every input half it is handed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/test_host.h"
#include "test_env.h"
#include "wasapi_backend/grenlow_wasapi.h"

namespace wasapitest {

constexpr DWORD kWatchdogMs = 10000;

template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms = kWatchdogMs)
{
    return testenv::WaitUntil(condition, ms);
}

// Output sample of render frame n (frames since start) on device channel ch.
inline int16_t OutputSample(uint64_t n, long ch)
{
    return static_cast<int16_t>(static_cast<uint16_t>(n * 5 + static_cast<uint64_t>(ch) * 7919));
}

// A captured frame that names its own capture frame number m on every channel.
void CountingCapture(uint64_t m, int16_t samples[4]);
// The capture frame number a frame names, or -1 when it is silence or mixed.
long long CaptureNumberOf(const int16_t frame[4]);

class CountingHost {
public:
    explicit CountingHost(IASIO* driver) : host(driver) {}

    // Outputs and inputs on the given channels; each switch fills its output
    // half and records its input half (render frames of the half before).
    ASIOError CreateBuffers(const std::vector<long>& inputs, const std::vector<long>& outputs,
                            long size);
    // inputs[ch] per render frame (from start), as the host saw them.
    std::vector<std::vector<int16_t>> inputFrames;  // [frame][4], zero where no buffer
    std::vector<long> inputChannels;
    long bufferSize = 0;
    TestHost host;
};

class WasapiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the keys of section "Config" of the test's settings file.
    void WriteConfig(const std::vector<std::pair<const wchar_t*, int>>& keys);
    // A driver object created as the factory does; the test holds one reference.
    CGrenlowWASAPI* Create();
    // The log's texts (without their time stamps) since the test began.
    std::vector<std::wstring> LogTexts() const;
    bool LogHas(const std::wstring& text) const;

    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    std::wstring m_savedSettings;
};

// One object's life: created, init, host attached.
struct Rig {
    Rig(CGrenlowWASAPI* object) : driver(object), host(driver) {}
    CGrenlowWASAPI* driver;
    CountingHost host;
};

}  // namespace wasapitest
