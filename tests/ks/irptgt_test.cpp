#include <memory>

#include "ks/filter.h"
#include "ks/records.h"
#include "ks_fixture.h"

using devsim::HolbrixPath;
using kstest::KsTest;

namespace {

class IrpTargetTest : public KsTest {
protected:
    void SetUp() override
    {
        HRESULT hr = E_FAIL;
        filter = std::make_unique<CKsFilter>(HolbrixPath().c_str(), &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_HRESULT_SUCCEEDED(filter->Instantiate());
    }
    void TearDown() override
    {
        filter.reset();
        KsTest::TearDown();
    }
    std::unique_ptr<CKsFilter> filter;
};

KSP_PIN PinRequest(ULONG property, ULONG pinId = 0)
{
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = property;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    return request;
}

}  // namespace

TEST(SyncIoctlTest, InvalidHandleSendsNothing)
{
    devsim::KsDeviceSim sim(devsim::TypicalSystem());
    kstest::TraceCatcher trace;
    ASSERT_EQ(6, g_ksTraceThreshold);  // the diagnostic trace is linked in
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES);
    ULONG count = 0, bytes = 77;
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        trace.Clear();
        EXPECT_EQ(E_FAIL, CKsIrpTarget::SyncIoctl(handle, &request, sizeof(request), &count,
                                                   sizeof(count), &bytes));
        EXPECT_EQ(std::vector<std::wstring>{L"CKsIrpTarget::SyncIoctl Invalid Handle"},
                  trace.Messages());
    }
    EXPECT_EQ(0u, sim.PropertyRequests(HolbrixPath(), KSPROPERTY_PIN_CTYPES));
}

// Answered at once and answered later through the event: the same results.
class SyncIoctlModes : public IrpTargetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncIoctlModes, ValueSizeQueryAndShortBuffer)
{
    sim.PendPropertyRequests(GetParam());
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES);
    ULONG count = 0, bytes = 0;
    ASSERT_EQ(S_OK, CKsIrpTarget::SyncIoctl(filter->m_handle.Get(), &request, sizeof(request), &count,
                                            sizeof(count), &bytes));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(sizeof(ULONG), bytes);

    // A size query answered with ERROR_MORE_DATA succeeds with the size.
    request = PinRequest(KSPROPERTY_PIN_DATARANGES, devsim::kHolbrixRenderPin);
    bytes = 0;
    ASSERT_EQ(S_OK, CKsIrpTarget::SyncIoctl(filter->m_handle.Get(), &request, sizeof(request), nullptr,
                                            0, &bytes));
    EXPECT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), bytes);

    // The same answer into a buffer that is too small fails with no bytes.
    BYTE small[16];
    bytes = 99;
    EXPECT_EQ(E_FAIL, CKsIrpTarget::SyncIoctl(filter->m_handle.Get(), &request, sizeof(request), small,
                                              sizeof(small), &bytes));
    EXPECT_EQ(0u, bytes);

    // A refused property fails whichever way it comes back.
    sim.RefuseProperty(HolbrixPath(), 0, KSPROPERTY_PIN_CTYPES);
    request = PinRequest(KSPROPERTY_PIN_CTYPES);
    EXPECT_EQ(E_FAIL, CKsIrpTarget::SyncIoctl(filter->m_handle.Get(), &request, sizeof(request), &count,
                                              sizeof(count), nullptr));
}

INSTANTIATE_TEST_SUITE_P(AtOnceAndPending, SyncIoctlModes, ::testing::Bool());

TEST_F(IrpTargetTest, ValueLongerThanAnsweredIsAFailedRead)
{
    // Two bytes of a four-byte value would leave half of it unread.
    sim.SetPropertyAnswer(HolbrixPath(), 0, KSPROPERTY_PIN_COMMUNICATION, {1, 0});
    ULONG value = 0;
    EXPECT_EQ(E_FAIL, filter->QueryPinValue(0, KSPROPERTY_PIN_COMMUNICATION, &value, sizeof(value)));
    ULONG returned = 0;
    EXPECT_EQ(S_OK, filter->QueryPinValue(0, KSPROPERTY_PIN_COMMUNICATION, &value, sizeof(value),
                                         &returned));
    EXPECT_EQ(2u, returned);
}

TEST_F(IrpTargetTest, QueryPinBufferOwnsTheWholeAnswer)
{
    std::unique_ptr<BYTE[]> answer;
    ULONG bytes = 0;
    ASSERT_EQ(S_OK, filter->QueryPinBuffer(devsim::kHolbrixCapturePin, KSPROPERTY_PIN_INTERFACES,
                                          &answer, &bytes));
    ASSERT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSPIN_INTERFACE), bytes);
    const auto* header = reinterpret_cast<const KSMULTIPLE_ITEM*>(answer.get());
    EXPECT_EQ(1u, header->Count);

    // A refused size query leaves the output untouched.
    sim.RefuseProperty(HolbrixPath(), 1, KSPROPERTY_PIN_MEDIUMS);
    std::unique_ptr<BYTE[]> none;
    EXPECT_EQ(E_FAIL, filter->QueryPinBuffer(1, KSPROPERTY_PIN_MEDIUMS, &none, &bytes));
    EXPECT_EQ(nullptr, none.get());
}

TEST_F(IrpTargetTest, PropertyBufferAndWrittenValue)
{
    std::unique_ptr<BYTE[]> answer;
    ULONG bytes = 0;
    ASSERT_EQ(S_OK, filter->QueryPropertyBuffer(kPropsetTopology, KSPROPERTY_TOPOLOGY_NODES,
                                               &answer, &bytes));
    EXPECT_EQ(sizeof(KSMULTIPLE_ITEM) + 3 * sizeof(GUID), bytes);

    // A filter has no connection state: the set request is refused.
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(E_FAIL, filter->WritePropertyValue(KSPROPSETID_Connection,
                                                KSPROPERTY_CONNECTION_STATE, &state,
                                                sizeof(state)));
}
