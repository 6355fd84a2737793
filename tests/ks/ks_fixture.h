#pragma once
// What the KS tests share: the KS trace caught as text, and buffers that end
// at an inaccessible page so that any read past an answer faults at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "device_sim/ks_device_sim.h"
#include "diagnostics/ks_trace.h"

namespace kstest {

// Long past any bound of the code under test: only a call that never
// returns reaches it.
constexpr DWORD kWatchdogMs = 20000;

// Every KsTrace message while the object lives. The KS tests link the
// diagnostic trace (threshold 6), so every level arrives.
class TraceCatcher {
public:
    TraceCatcher();
    ~TraceCatcher();
    TraceCatcher(const TraceCatcher&) = delete;
    TraceCatcher& operator=(const TraceCatcher&) = delete;

    const std::vector<std::wstring>& Messages() const;
    bool Saw(const std::wstring& message) const;
    void Clear();

private:
    void* m_handler;
};

// `bytes` placed so that they end exactly where a PAGE_NOACCESS page begins.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<BYTE>& bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const BYTE* Data() const { return m_data; }
    ULONG Size() const { return m_size; }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
    ULONG m_size = 0;
};

// The device calls in force (the simulator's) with the answers of one pin
// property bent afterwards, as a device that writes more than it reports does:
// the bytes past what is reported, or the whole buffer of a request that then
// fails, are kPoison. While it lives the seam points at it.
class BentAnswers {
public:
    static constexpr BYTE kPoison = 0xA5;
    enum Bend { kReportShort, kFailAfterWriting };

    BentAnswers(ULONG property, Bend bend, ULONG reported = 0);
    ~BentAnswers();
    BentAnswers(const BentAnswers&) = delete;
    BentAnswers& operator=(const BentAnswers&) = delete;

private:
    const void* m_saved;
};

// The SetupAPI calls in force with an interface list of `listed` members
// whose details cannot be read; counts the enumeration calls.
class LongInterfaceList {
public:
    explicit LongInterfaceList(ULONG listed);
    ~LongInterfaceList();
    LongInterfaceList(const LongInterfaceList&) = delete;
    LongInterfaceList& operator=(const LongInterfaceList&) = delete;

    ULONG EnumerationCalls() const;

private:
    const void* m_saved;
};

// Raw bytes of a KSMULTIPLE_ITEM answer with a chosen header.
std::vector<BYTE> MultipleItem(ULONG size, ULONG count, const std::vector<BYTE>& items);
template <class T>
std::vector<BYTE> BytesOf(const T& value)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    return std::vector<BYTE>(p, p + sizeof(T));
}

// The simulator with the typical system, and the trace caught.
class KsTest : public ::testing::Test {
protected:
    KsTest() : sim(devsim::TypicalSystem()) {}
    void TearDown() override;

    devsim::KsDeviceSim sim;
    TraceCatcher trace;
};

}  // namespace kstest
