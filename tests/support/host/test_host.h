#pragma once
// A test ASIO host: drives a driver through its IASIO face as a host does,
// supplies ASIOCallbacks and records every bufferSwitch.
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "asio/asio.h"

struct SwitchRecord {
    long index;
    ASIOBool directProcess;
    DWORD threadId;
    LONGLONG time;  // QueryPerformanceCounter ticks
    DWORD mmTime;   // the host's multimedia timer (TestHost::timer)
    bool withTimeInfo;      // came through bufferSwitchTimeInfo ...
    AsioTimeInfo timeInfo;  // ... with this (zero when handed none)
};

class TestHost {
public:
    static constexpr size_t kMaxRecords = 1 << 16;

    explicit TestHost(IASIO* driver);  // takes over one reference
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    IASIO* Driver() const { return m_driver; }

    // createBuffers for inputs and outputs (channel numbers), keeping the infos.
    ASIOError CreateBuffers(const std::vector<long>& inputs, const std::vector<long>& outputs,
                            long bufferSize);
    std::vector<ASIOBufferInfo>& Infos() { return m_infos; }
    ASIOCallbacks* Callbacks() { return &m_callbacks; }

    // Recorded switches (those made since the last Clear).
    size_t SwitchCount() const { return m_count.load(); }
    const SwitchRecord& Switch(size_t i) const { return m_records[i]; }
    void ClearSwitches() { m_count = 0; }

    // When set, each bufferSwitch fills every output half it is handed with
    // sample = base + channel * 1000 + frame (base = 10000 * switch number).
    bool fillOutputs = false;

    // How the host reads the multimedia timer for its records.
    DWORD(WINAPI* timer)() = timeGetTime;

    // Runs inside each bufferSwitch after it is recorded, with the switch's
    // index and its number since the last Clear (a host that calls back into
    // the driver from its callback).
    std::function<void(long index, size_t number)> onSwitch;

    // What asioMessage answers; by default no to everything (0).
    struct Answers {
        bool timeInfoSelector = false;  // kAsioSelectorSupported for kAsioSupportsTimeInfo
        bool timeInfo = false;          // kAsioSupportsTimeInfo itself
        bool resetSelector = false;     // kAsioSelectorSupported for kAsioResetRequest
    };
    Answers answers;

    // asioMessage calls received per selector (whatever was answered), from any thread.
    int MessageCount(long selector) const;

    // Forgets the driver without releasing it (a test released it itself).
    void Forget() { m_driver = nullptr; }

    // Sample k (0..bufferSize-1) of the given half of an info's buffer.
    int16_t Sample(size_t info, long half, long k) const;
    void SetSample(size_t info, long half, long k, int16_t value);

private:
    static void OnBufferSwitch(long index, ASIOBool directProcess);
    static void OnSampleRateDidChange(ASIOSampleRate);
    static long OnAsioMessage(long, long, void*, double*);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime*, long, ASIOBool);
    void Record(long index, ASIOBool directProcess, bool withTimeInfo, const ASIOTime* time);
    long Answer(long selector, long value);

    IASIO* m_driver;
    ASIOCallbacks m_callbacks;
    std::vector<ASIOBufferInfo> m_infos;
    long m_bufferSize = 0;
    std::vector<SwitchRecord> m_records;
    std::atomic<size_t> m_count{0};
    static constexpr long kMaxSelector = kAsioSupportsTimeCode;
    std::atomic<int> m_messages[kMaxSelector + 1] = {};
};

// Expected output sample for FillOutputs' pattern.
int16_t PatternSample(size_t switchNumber, long channel, long frame);
