#include <memory>

#include "device/stream_format.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks/records.h"
#include "ks_fixture.h"

using devsim::HolbrixPath;
using devsim::kHolbrixCapturePin;
using devsim::kHolbrixRenderPin;

namespace {

// A filter of the simulated USB interface, opened, with pins made by hand.
class PinTest : public kstest::KsTest {
protected:
    void SetUp() override
    {
        HRESULT hr = E_FAIL;
        filter = std::make_unique<CKsAudRenFilter>(HolbrixPath().c_str(), &hr);
        ASSERT_HRESULT_SUCCEEDED(filter->Instantiate());
    }
    void TearDown() override
    {
        filter.reset();
        KsTest::TearDown();
    }
    std::unique_ptr<CKsAudRenPin> MakePin(ULONG id, HRESULT* hr)
    {
        return std::make_unique<CKsAudRenPin>(filter.get(), id, hr);
    }
    std::unique_ptr<CKsAudRenFilter> filter;
    const WAVEFORMATEXTENSIBLE format = StreamFormat(kRenderChannelMask);
};

// The render pin of the USB interface with other data ranges.
void SetRanges(devsim::KsDeviceSim& sim, std::vector<KSDATARANGE_AUDIO> ranges)
{
    std::vector<BYTE> items;
    for (const KSDATARANGE_AUDIO& range : ranges) {
        const BYTE* p = reinterpret_cast<const BYTE*>(&range);
        items.insert(items.end(), p, p + sizeof(range));
    }
    sim.SetPropertyAnswer(HolbrixPath(), kHolbrixRenderPin, KSPROPERTY_PIN_DATARANGES,
                          kstest::MultipleItem(static_cast<ULONG>(8 + items.size()),
                                               static_cast<ULONG>(ranges.size()), items));
}

}  // namespace

TEST_F(PinTest, PropertiesAreRead)
{
    HRESULT hr = E_FAIL;
    auto pin = MakePin(kHolbrixRenderPin, &hr);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(KS_PIN_RENDER, pin->m_pinKind);
    EXPECT_EQ(kCommunicationSink, pin->m_communication);
    EXPECT_EQ(kDataFlowIn, pin->m_dataFlow);
    EXPECT_EQ(1u, pin->m_cInterfaces);
    EXPECT_EQ(1u, pin->m_cMediums);
    EXPECT_EQ(1u, pin->m_cDataRanges);
    EXPECT_EQ(1u, pin->m_cInstances.PossibleCount);
    EXPECT_TRUE(IsEqualGUID(KSCATEGORY_AUDIO, pin->m_guidCategory));
    EXPECT_STREQ(L"Playback", pin->m_szPinName);
    EXPECT_EQ(KSSTATE_STOP, pin->m_state);
    ASSERT_EQ(1u, pin->m_listAudioRanges.size());
    EXPECT_EQ(4u, pin->m_listAudioRanges[0]->MaximumChannels);
}

TEST_F(PinTest, EachUnreadablePropertyIsReportedAndReadingGoesOn)
{
    struct Case {
        ULONG property;
        const wchar_t* message;
        HRESULT audioResult;  // the audio pin after its ranges are collected
    } cases[] = {
        {KSPROPERTY_PIN_COMMUNICATION,
         L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION on PinID: 0", S_FALSE},
        {KSPROPERTY_PIN_INTERFACES,
         L"Failed to retrieve pin property KSPROPETY_PIN_INTERFACES on PinID: 0", E_FAIL},
        {KSPROPERTY_PIN_MEDIUMS, L"Failed to retrieve pin property KSPROPERTY_PIN_MEDIUMS on PinID: 0",
         E_FAIL},
        {KSPROPERTY_PIN_DATARANGES,
         L"Failed to retrieve pin property KSPROPERTY_PIN_DATARANGES on PinID: 0", E_FAIL},
        {KSPROPERTY_PIN_DATAFLOW,
         L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW on PinID: 0", S_FALSE},
        {KSPROPERTY_PIN_CINSTANCES,
         L"Failed to retrieve pin property KSPROPERTY_PIN_CINSTANCES on PinID: 0", S_FALSE},
        {KSPROPERTY_PIN_GLOBALCINSTANCES,
         L"Failed to retrieve pin property KSPROPERTY_PIN_GLOBALCINSTANCES on PinID: 0", S_FALSE},
        {KSPROPERTY_PIN_CATEGORY,
         L"Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: 0", S_FALSE},
        {KSPROPERTY_PIN_NAME, L"Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: 0",
         S_FALSE},
    };
    for (const Case& c : cases) {
        sim.RefuseProperty(HolbrixPath(), kHolbrixRenderPin, c.property);
        trace.Clear();
        HRESULT hr = S_OK;
        CKsPin plain(filter.get(), kHolbrixRenderPin, &hr);
        EXPECT_EQ(S_FALSE, hr) << c.property;
        EXPECT_TRUE(trace.Saw(c.message)) << c.property;
        // The others were still read: nine requests each, one refused.
        auto pin = MakePin(kHolbrixRenderPin, &hr);
        // CollectAudioRanges decides the audio pin's result.
        EXPECT_EQ(c.audioResult == E_FAIL ? E_FAIL : S_OK, hr) << c.property;
        sim.RefuseProperty(HolbrixPath(), kHolbrixRenderPin, c.property, 0);
    }
}

TEST_F(PinTest, UnterminatedNameStaysInsideTheField)
{
    sim.SetPropertyAnswer(HolbrixPath(), kHolbrixRenderPin, KSPROPERTY_PIN_NAME,
                          std::vector<BYTE>(kPinNameReadBytes, 'A'));
    HRESULT hr = E_FAIL;
    auto pin = MakePin(kHolbrixRenderPin, &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(259u, wcslen(pin->m_szPinName));
}

TEST_F(PinTest, ValuesComeOnlyFromTheBytesReported)
{
    // A value answered one byte short, or failed after the device wrote over
    // it, is not read: the field keeps its initial value (all zero).
    struct Case {
        ULONG property;
        const wchar_t* message;
        const void* (*field)(const CKsPin&);
        ULONG size;
    } cases[] = {
        {KSPROPERTY_PIN_COMMUNICATION,
         L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION on PinID: 0",
         [](const CKsPin& p) -> const void* { return &p.m_communication; }, sizeof(ULONG)},
        {KSPROPERTY_PIN_DATAFLOW,
         L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW on PinID: 0",
         [](const CKsPin& p) -> const void* { return &p.m_dataFlow; }, sizeof(ULONG)},
        {KSPROPERTY_PIN_CINSTANCES,
         L"Failed to retrieve pin property KSPROPERTY_PIN_CINSTANCES on PinID: 0",
         [](const CKsPin& p) -> const void* { return &p.m_cInstances; }, sizeof(KSPIN_CINSTANCES)},
        {KSPROPERTY_PIN_GLOBALCINSTANCES,
         L"Failed to retrieve pin property KSPROPERTY_PIN_GLOBALCINSTANCES on PinID: 0",
         [](const CKsPin& p) -> const void* { return &p.m_cInstancesGlobal; }, sizeof(KSPIN_CINSTANCES)},
        {KSPROPERTY_PIN_CATEGORY,
         L"Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: 0",
         [](const CKsPin& p) -> const void* { return &p.m_guidCategory; }, sizeof(GUID)},
    };
    for (const Case& c : cases) {
        for (auto bend : {kstest::BentAnswers::kReportShort, kstest::BentAnswers::kFailAfterWriting}) {
            kstest::BentAnswers bent(c.property, bend, c.size - 1);
            trace.Clear();
            HRESULT hr = E_FAIL;
            CKsPin pin(filter.get(), kHolbrixRenderPin, &hr);
            EXPECT_EQ(S_FALSE, hr) << c.property << " bend " << bend;
            EXPECT_TRUE(trace.Saw(c.message)) << c.property << " bend " << bend;
            const BYTE* field = static_cast<const BYTE*>(c.field(pin));
            EXPECT_EQ(std::vector<BYTE>(c.size, 0), std::vector<BYTE>(field, field + c.size))
                << c.property << " bend " << bend;
        }
    }
}

TEST_F(PinTest, NameIsOnlyWhatTheDeviceReported)
{
    const std::wstring name = L"Holbrix Out";
    const BYTE* text = reinterpret_cast<const BYTE*>(name.c_str());
    sim.SetPropertyAnswer(HolbrixPath(), kHolbrixRenderPin, KSPROPERTY_PIN_NAME,
                          std::vector<BYTE>(text, text + (name.size() + 1) * sizeof(wchar_t)));
    struct Case {
        kstest::BentAnswers::Bend bend;
        ULONG reported;
        std::wstring name;
        HRESULT result;
    } cases[] = {
        {kstest::BentAnswers::kReportShort, 24, L"Holbrix Out", S_OK},
        {kstest::BentAnswers::kReportShort, 22, L"Holbrix Out", S_OK},  // no terminator
        {kstest::BentAnswers::kReportShort, 10, L"Holbr", S_OK},
        {kstest::BentAnswers::kReportShort, 11, L"Holbr", S_OK},  // half a character
        {kstest::BentAnswers::kReportShort, 1, L"", S_OK},
        {kstest::BentAnswers::kReportShort, 0, L"", S_OK},
        {kstest::BentAnswers::kFailAfterWriting, 0, L"", S_FALSE},
    };
    for (const Case& c : cases) {
        kstest::BentAnswers bent(KSPROPERTY_PIN_NAME, c.bend, c.reported);
        HRESULT hr = E_FAIL;
        CKsPin pin(filter.get(), kHolbrixRenderPin, &hr);
        EXPECT_EQ(c.result, hr) << c.reported;
        EXPECT_EQ(c.name, std::wstring(pin.m_szPinName)) << c.reported;
        // The rest of the field stays zero-filled.
        const std::vector<wchar_t> rest(pin.m_szPinName + c.name.size(),
                                        pin.m_szPinName + kPinNameChars);
        EXPECT_EQ(std::vector<wchar_t>(kPinNameChars - c.name.size(), 0), rest) << c.reported;
    }
}

TEST_F(PinTest, RangesAdmitOrRefuseTheStreamFormat)
{
    KSDATARANGE_AUDIO wildcard = {};
    wildcard.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    struct Case {
        const char* what;
        std::vector<KSDATARANGE_AUDIO> ranges;
        HRESULT built;
        bool accepts;
    } cases[] = {
        {"4 channels, 16 bits, 44100", {devsim::AudioRange(4, 16, 16, 44100, 44100)}, S_OK, true},
        {"2 channels", {devsim::AudioRange(2, 16, 16, 44100, 44100)}, S_OK, false},
        {"any channel count", {devsim::AudioRange(0xFFFFFFFF, 16, 16, 44100, 44100)}, S_OK, true},
        {"24 bits only", {devsim::AudioRange(4, 24, 24, 44100, 44100)}, S_OK, false},
        {"48000 only", {devsim::AudioRange(4, 16, 16, 48000, 48000)}, S_OK, false},
        {"rate span", {devsim::AudioRange(8, 8, 32, 8000, 192000)}, S_OK, true},
        {"float subformat", {devsim::AudioRange(4, 16, 16, 44100, 44100,
                                                KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)}, S_OK, false},
        {"wildcard only", {wildcard}, S_OK, false},
        {"analog only (not acceptable)", {devsim::AudioRange(4, 16, 16, 44100, 44100,
                                                             KSDATAFORMAT_SUBTYPE_ANALOG)}, E_FAIL, false},
        {"no ranges", {}, E_FAIL, false},
    };
    for (const Case& c : cases) {
        SetRanges(sim, c.ranges);
        HRESULT hr = S_OK;
        auto pin = MakePin(kHolbrixRenderPin, &hr);
        EXPECT_EQ(c.built, hr) << c.what;
        EXPECT_EQ(c.accepts, pin->AcceptsWaveFormat(&format.Format)) << c.what;
    }
}

TEST_F(PinTest, ConnectionRequestTakesTheFormat)
{
    HRESULT hr = E_FAIL;
    auto pin = MakePin(kHolbrixRenderPin, &hr);
    ASSERT_EQ(S_OK, hr);
    // 146 bytes in a 32-bit process, 154 in a 64-bit one (KSPIN_CONNECT holds a handle).
    const ULONG initial = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + 18;
    ASSERT_EQ(initial, pin->m_cbPinCreate);
    const auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(pin->m_pksPinCreate.get());
    EXPECT_TRUE(IsEqualGUID(KSINTERFACESETID_Standard, connect->Interface.Set));
    EXPECT_TRUE(IsEqualGUID(KSMEDIUMSETID_Standard, connect->Medium.Set));
    EXPECT_EQ(kHolbrixRenderPin, connect->PinId);
    EXPECT_EQ(static_cast<ULONG>(KSPRIORITY_NORMAL), connect->Priority.PriorityClass);
    EXPECT_EQ(1u, connect->Priority.PrioritySubClass);
    EXPECT_EQ(82u, pin->m_pksDataFormatWfx->FormatSize);

    for (int round = 0; round < 2; ++round) {  // the second time changes nothing
        ASSERT_EQ(S_OK, pin->ApplyWaveFormat(&format.Format));
        EXPECT_EQ(initial + 22, pin->m_cbPinCreate);  // 168 / 176
        EXPECT_EQ(104u, pin->m_pksDataFormatWfx->FormatSize);
        EXPECT_EQ(8u, pin->m_pksDataFormatWfx->SampleSize);
        EXPECT_EQ(0, memcmp(pin->m_pksPinCreate.get() + kWaveFormatOffset, &format, 40));
        EXPECT_EQ(40u, pin->m_cbWaveFormat);
    }
#ifdef _WIN64
    EXPECT_EQ(176u, pin->m_cbPinCreate);
#else
    EXPECT_EQ(168u, pin->m_cbPinCreate);
#endif

    // The kernel receives exactly that request.
    ASSERT_EQ(S_OK, pin->Instantiate(false));
    const std::vector<BYTE> sent = sim.LastConnectRequest();
    ASSERT_EQ(pin->m_cbPinCreate, sent.size());
    EXPECT_EQ(0, memcmp(sent.data(), pin->m_pksPinCreate.get(), sent.size()));
    EXPECT_EQ(E_FAIL, pin->ApplyWaveFormat(nullptr));
    EXPECT_TRUE(trace.Saw(L"pwfx or m_pksDataFormatWfx are NULL"));
}

TEST_F(PinTest, InstantiationResults)
{
    struct Case {
        const char* what;
        bool ksuser;
        DWORD createError;
        bool applied;
        HRESULT result;
    } cases[] = {
        {"no ksuser.dll", false, 0, true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"refused by the device", true, ERROR_GEN_FAILURE, true, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
        {"format never applied", true, 0, false, HRESULT_FROM_WIN32(ERROR_NO_MATCH)},
        {"accepted", true, 0, true, S_OK},
    };
    for (const Case& c : cases) {
        sim.SetKsUserPresent(c.ksuser);
        sim.FailPinCreation(HolbrixPath(), kHolbrixRenderPin, c.createError);
        HRESULT hr = E_FAIL;
        auto pin = MakePin(kHolbrixRenderPin, &hr);
        if (c.applied) {
            ASSERT_EQ(S_OK, pin->ApplyWaveFormat(&format.Format));
        }
        trace.Clear();
        EXPECT_EQ(c.result, pin->Instantiate(false)) << c.what;
        EXPECT_EQ(SUCCEEDED(c.result), IsOpenHandle(pin->m_handle.Get())) << c.what;
        if (FAILED(c.result)) {
            wchar_t expected[64];
            _snwprintf(expected, 64, L"Failed to instantiate pin. hr=0x%08x",
                       static_cast<unsigned>(c.result));
            EXPECT_TRUE(trace.Saw(expected)) << c.what;
        }
    }
}

TEST_F(PinTest, SecondInstanceIsRefusedAndStatesAreSet)
{
    HRESULT hr = E_FAIL;
    auto first = MakePin(kHolbrixRenderPin, &hr);
    auto second = MakePin(kHolbrixRenderPin, &hr);
    ASSERT_EQ(S_OK, first->ApplyWaveFormat(&format.Format));
    ASSERT_EQ(S_OK, second->ApplyWaveFormat(&format.Format));
    ASSERT_EQ(S_OK, first->Instantiate(false));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), second->Instantiate(false));

    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_STOP}) {
        EXPECT_EQ(S_OK, first->SetPinState(state));
        EXPECT_EQ(state, first->m_state);
    }
    sim.RefuseStateChanges(ERROR_GEN_FAILURE);
    EXPECT_EQ(E_FAIL, first->SetPinState(KSSTATE_PAUSE));
    EXPECT_EQ(KSSTATE_STOP, first->m_state);  // the last state that was set
    EXPECT_TRUE(trace.Saw(L"Failed to Set Pin State"));
    sim.RefuseStateChanges(0);

    // Destroying: an instantiated pin is stopped, then closed; the other sends nothing.
    second.reset();
    first.reset();
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_STOP,
                                    KSSTATE_STOP}),
              sim.StatesSet(HolbrixPath(), kHolbrixRenderPin));
    EXPECT_EQ(0u, sim.CurrentInstances(HolbrixPath(), kHolbrixRenderPin));
    EXPECT_EQ(1, sim.OpenHandles());  // only the filter
}

namespace {

struct StateCall {
    CKsAudRenPin* pin;
    KSSTATE state;
    bool destroy;  // the destructor's stop instead of a set
    HRESULT result;
};

DWORD WINAPI RunStateCall(void* context)
{
    auto* call = static_cast<StateCall*>(context);
    if (call->destroy)
        delete call->pin;
    else
        call->result = call->pin->SetPinState(call->state);
    return 0;
}

}  // namespace

// A device that takes a state request and never gives it back, deaf to its
// cancel: the set still returns, within its bound, says so, and keeps the
// request's memory, so that the device's late answer lands in memory that is
// still the request's. Later sets on that pin, and its destruction (the path
// the process's unload takes), do not wait again. The old wait had no limit:
// the call never returned.
TEST_F(PinTest, AStateRequestTheDeviceKeepsEndsWithinItsBoundAndKeepsItsMemory)
{
    const struct {
        const char* what;
        KSSTATE first;   // the request the device keeps
        bool destroyOnly;  // kept by the destructor's own stop
    } cases[] = {
        {"a start's pause", KSSTATE_PAUSE, false},
        {"a stop", KSSTATE_STOP, false},
        {"the destructor's stop", KSSTATE_STOP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trace.Clear();
        HRESULT hr = E_FAIL;
        std::unique_ptr<CKsAudRenPin> pin = MakePin(kHolbrixRenderPin, &hr);
        ASSERT_EQ(S_OK, pin->ApplyWaveFormat(&format.Format));
        ASSERT_EQ(S_OK, pin->Instantiate(false));
        if (!c.destroyOnly) {
            ASSERT_EQ(S_OK, pin->SetPinState(KSSTATE_PAUSE));
            ASSERT_EQ(S_OK, pin->SetPinState(KSSTATE_RUN));
        }
        sim.HoldStateChanges(true);
        // On a thread of its own, so that a wait without end fails the test
        // instead of hanging it.
        StateCall call = {pin.get(), c.first, c.destroyOnly, E_PENDING};
        HANDLE thread = CreateThread(nullptr, 0, RunStateCall, &call, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        if (c.destroyOnly)
            pin.release();  // the thread destroys it
        const DWORD ended = WaitForSingleObject(thread, kstest::kWatchdogMs);
        if (ended != WAIT_OBJECT_0) {
            sim.HoldStateChanges(false);  // lets the stuck call finish
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
        ASSERT_EQ(WAIT_OBJECT_0, ended) << "the state request was awaited without end";
        EXPECT_EQ(1u, sim.HeldStateChanges());
        EXPECT_TRUE(trace.Saw(L"CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x00000102"));
        if (!c.destroyOnly) {
            EXPECT_EQ(E_FAIL, call.result);
            EXPECT_EQ(KSSTATE_RUN, pin->m_state) << "the last state the device took";
            // The device answers that pin no more: no second request, no second wait.
            trace.Clear();
            EXPECT_EQ(E_FAIL, pin->SetPinState(KSSTATE_STOP));
            EXPECT_TRUE(trace.Saw(L"CKsIrpTarget::SyncIoctl the device keeps an earlier request"));
            EXPECT_EQ(1u, sim.HeldStateChanges());
            pin.reset();
        }
        EXPECT_EQ(0u, sim.CurrentInstances(HolbrixPath(), kHolbrixRenderPin)) << "the pin is closed";
        // The device answers at last, into the request's own memory.
        sim.HoldStateChanges(false);
        EXPECT_EQ(0, sim.CompletionsIntoFreedMemory());
    }
}
