#include <cwchar>
#include <memory>

#include "device/stream_format.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks/enum.h"
#include "ks_fixture.h"

using devsim::HolbrixPath;
using devsim::InterfaceSpec;
using devsim::KsDeviceSim;

namespace {

// Discovery on a system of the test's choosing; the slots are released after.
class DiscoveryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ReleaseKsDevice();
        if (sim) {
            EXPECT_EQ(0, sim->OpenHandles());
            EXPECT_EQ(0, sim->OpenInfoSets());
        }
    }
    void Use(std::vector<InterfaceSpec> system)
    {
        sim.reset();  // one simulated device at a time
        sim = std::make_unique<KsDeviceSim>(system);
    }
    std::unique_ptr<KsDeviceSim> sim;
    kstest::TraceCatcher trace;
};

InterfaceSpec Holbrix(const std::wstring& path = HolbrixPath())
{
    return {path, devsim::HolbrixFilter(), {true, SPINT_ACTIVE}, {true, SPINT_ACTIVE}};
}

}  // namespace

TEST_F(DiscoveryTest, FindsTheDeviceAmongOtherFilters)
{
    Use(devsim::TypicalSystem());
    ASSERT_TRUE(OpenCaptureDevice());
    ASSERT_TRUE(OpenRenderDevice());
    EXPECT_EQ(HolbrixPath(), g_pRenderFilter->DevicePath());
    EXPECT_EQ(HolbrixPath(), g_pCaptureFilter->DevicePath());
    EXPECT_EQ(devsim::kHolbrixRenderPin, g_pRenderPin->m_nId);
    EXPECT_EQ(devsim::kHolbrixCapturePin, g_pCapturePin->m_nId);
    // Every present filter of a direction stays open with its pins.
    EXPECT_EQ(2u, g_pRenderEnum->m_listFilters.size());   // codec render + device
    EXPECT_EQ(2u, g_pCaptureEnum->m_listFilters.size());  // codec capture + device
    // The render pin left its filter; the capture pin stayed.
    for (const auto& pin : g_pRenderFilter->m_listPins)
        EXPECT_NE(static_cast<CKsPin*>(g_pRenderPin.get()), pin.get());
    EXPECT_TRUE(g_pRenderFilter->m_listRenderSinkPins.empty());
    EXPECT_EQ(static_cast<CKsPin*>(g_pCapturePin), g_pCaptureFilter->m_listCaptureSinkPins[0]);

    // Found once: no second scan.
    const ULONG counts = sim->PropertyRequests(HolbrixPath(), KSPROPERTY_PIN_CTYPES);
    EXPECT_TRUE(OpenRenderDevice());
    EXPECT_EQ(counts, sim->PropertyRequests(HolbrixPath(), KSPROPERTY_PIN_CTYPES));

    // Process detach: every handle goes, the render pin stopped first.
    ReleaseKsDevice();
    EXPECT_EQ(0, sim->OpenHandles());
    EXPECT_EQ(nullptr, g_pRenderPin);
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_STOP}),
              sim->StatesSet(HolbrixPath(), devsim::kHolbrixRenderPin));
}

TEST_F(DiscoveryTest, NoRenderInterfaceAndNoRescan)
{
    std::vector<InterfaceSpec> system = devsim::TypicalSystem();
    for (InterfaceSpec& desc : system)
        desc.render.present = false;
    Use(system);
    EXPECT_FALSE(OpenRenderDevice());
    ASSERT_NE(nullptr, g_pRenderEnum);
    EXPECT_TRUE(g_pRenderEnum->m_listFilters.empty());
    // The device appears later: the scan is not repeated while the DLL stays loaded.
    sim->AddInterface(Holbrix(HolbrixPath(false, L"7&0&0001")));
    EXPECT_FALSE(OpenRenderDevice());
    EXPECT_EQ(0u, sim->PropertyRequests(HolbrixPath(false, L"7&0&0001"), KSPROPERTY_PIN_CTYPES));
}

TEST_F(DiscoveryTest, NoDeviceInformationSet)
{
    Use(devsim::TypicalSystem());
    sim->FailClassDevs(true);
    EXPECT_FALSE(OpenCaptureDevice());
    EXPECT_TRUE(trace.Saw(L"No devices found"));
}

TEST_F(DiscoveryTest, PathsAndAliases)
{
    struct Case {
        const char* what;
        InterfaceSpec desc;
        bool found;
        const wchar_t* message;
    } cases[] = {
        {"identity in capitals", Holbrix(HolbrixPath(true)), true, nullptr},
        {"render alias missing",
         {HolbrixPath(), devsim::HolbrixFilter(), {false, 0}, {true, SPINT_ACTIVE}}, false,
         L"Failed to get requested DeviceInterfaceAlias"},
        {"render alias inactive",
         {HolbrixPath(), devsim::HolbrixFilter(), {true, 0}, {true, SPINT_ACTIVE}}, false,
         L"DeviceInterfaceAlias disabled."},
        {"render alias removed",
         {HolbrixPath(), devsim::HolbrixFilter(), {true, SPINT_ACTIVE | SPINT_REMOVED},
          {true, SPINT_ACTIVE}},
         false, L"DeviceInterfaceAlias disabled."},
        {"path of 259 characters", Holbrix(devsim::HolbrixPathOfLength(259)), true, nullptr},
        {"path of 260 characters", Holbrix(devsim::HolbrixPathOfLength(260)), false, nullptr},
        {"path of 300 characters", Holbrix(devsim::HolbrixPathOfLength(300)), false, nullptr},
    };
    for (const Case& c : cases) {
        Use({c.desc});
        trace.Clear();
        EXPECT_EQ(c.found, OpenRenderDevice()) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(trace.Saw(c.message)) << c.what;
        }
        ReleaseKsDevice();
        EXPECT_EQ(0, sim->OpenHandles()) << c.what;
        sim.reset();
    }
}

TEST_F(DiscoveryTest, FirstMatchingFilterOnly)
{
    const std::wstring first = HolbrixPath(false, L"5&0&0001");
    const std::wstring second = HolbrixPath(false, L"5&0&0002");
    Use({Holbrix(first), Holbrix(second)});
    sim->FailPinCreation(first, devsim::kHolbrixRenderPin, ERROR_GEN_FAILURE);
    EXPECT_FALSE(OpenRenderDevice());
    EXPECT_EQ(first, g_pRenderFilter->DevicePath());
    EXPECT_EQ(0u, sim->CurrentInstances(second, devsim::kHolbrixRenderPin));
    // The next try goes to the same first filter, which now opens.
    sim->FailPinCreation(first, devsim::kHolbrixRenderPin, 0);
    EXPECT_TRUE(OpenRenderDevice());
    EXPECT_EQ(1u, sim->CurrentInstances(first, devsim::kHolbrixRenderPin));
}

TEST_F(DiscoveryTest, FiltersWithoutUsablePinsAreDropped)
{
    devsim::FilterSpec bridges;
    bridges.pins = {devsim::BridgePin(KSPIN_DATAFLOW_IN, KSNODETYPE_SPEAKER)};
    const std::wstring noCount = HolbrixPath(false, L"9&0&0001");
    Use({{HolbrixPath(), bridges, {}, {}}, Holbrix(noCount)});
    sim->RefuseProperty(noCount, 0, KSPROPERTY_PIN_CTYPES);
    EXPECT_FALSE(OpenRenderDevice());
    EXPECT_TRUE(trace.Saw(L"No valid pins found on the filter"));
    EXPECT_TRUE(trace.Saw(L"Failed to retrieve count of pins in audio filter"));
    EXPECT_TRUE(trace.Saw(L"Failed to create filter for " + HolbrixPath()));
    EXPECT_TRUE(g_pRenderEnum->m_listFilters.empty());
    EXPECT_EQ(0, sim->OpenHandles());
}

TEST_F(DiscoveryTest, BothPinFiledTwiceDestroyedOnce)
{
    devsim::FilterSpec filter = devsim::HolbrixFilter();
    filter.pins[devsim::kHolbrixRenderPin].communication = KSPIN_COMMUNICATION_BOTH;
    Use({{HolbrixPath(), filter, {true, SPINT_ACTIVE}, {true, SPINT_ACTIVE}}});
    HRESULT hr = E_FAIL;
    auto owner = std::make_unique<CKsAudRenFilter>(HolbrixPath().c_str(), &hr);
    ASSERT_HRESULT_SUCCEEDED(owner->Instantiate());
    ASSERT_EQ(S_OK, owner->BuildPinList());
    ASSERT_EQ(1u, owner->m_listRenderSinkPins.size());
    ASSERT_EQ(1u, owner->m_listRenderSourcePins.size());
    EXPECT_EQ(owner->m_listRenderSinkPins[0], owner->m_listRenderSourcePins[0]);
    EXPECT_EQ(2u, owner->m_listPins.size());
    // Opened through the render side it leaves every list of the filter.
    const WAVEFORMATEXTENSIBLE format = StreamFormat(kRenderChannelMask);
    std::unique_ptr<CKsAudPin> pin(owner->OpenRenderPin(&format.Format));
    ASSERT_NE(nullptr, pin);
    EXPECT_TRUE(owner->m_listRenderSourcePins.empty());
    EXPECT_EQ(1u, owner->m_listPins.size());
    pin.reset();
    owner.reset();
    EXPECT_EQ(0, sim->OpenHandles());
}

TEST_F(DiscoveryTest, RenderFallbackWalksTheOtherSinkPins)
{
    devsim::FilterSpec filter = devsim::HolbrixFilter();
    filter.pins.push_back(devsim::StreamingPin(KSPIN_DATAFLOW_IN));  // pin 4, a second render sink
    Use({{HolbrixPath(), filter, {true, SPINT_ACTIVE}, {true, SPINT_ACTIVE}}});
    sim->FailPinCreation(HolbrixPath(), devsim::kHolbrixRenderPin, ERROR_GEN_FAILURE);
    ASSERT_TRUE(OpenRenderDevice());
    EXPECT_EQ(4u, g_pRenderPin->m_nId);
    EXPECT_TRUE(trace.Saw(L"Failed to instantiate Render Pin"));

    // The capture side has no such walk.
    filter.pins.push_back(devsim::StreamingPin(KSPIN_DATAFLOW_OUT));
    ReleaseKsDevice();
    Use({{HolbrixPath(), filter, {true, SPINT_ACTIVE}, {true, SPINT_ACTIVE}}});
    sim->FailPinCreation(HolbrixPath(), devsim::kHolbrixCapturePin, ERROR_GEN_FAILURE);
    EXPECT_FALSE(OpenCaptureDevice());
    EXPECT_TRUE(trace.Saw(L"Failed to instantiate Capture Pin"));
}

TEST_F(DiscoveryTest, InterfaceListIsBounded)
{
    // A list of more members than kMaxDeviceInterfaces is looked at up to
    // there (and said so); a shorter one to its end.
    struct Case {
        ULONG listed;
        ULONG calls;  // SetupDiEnumDeviceInterfaces calls of the scan
        bool cut;
    } cases[] = {
        {0, 1, false},
        {3, 4, false},
        {kMaxDeviceInterfaces, kMaxDeviceInterfaces + 1, false},
        {kMaxDeviceInterfaces + 1, kMaxDeviceInterfaces + 1, true},
        {100000, kMaxDeviceInterfaces + 1, true},
    };
    Use({Holbrix()});
    wchar_t cutText[160];
    swprintf(cutText, 160, L"More than %lu device interfaces: the rest are not looked at",
             kMaxDeviceInterfaces);
    const GUID categories[2] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
    for (const Case& c : cases) {
        kstest::LongInterfaceList list(c.listed);
        trace.Clear();
        CKsEnumFilters scan;
        EXPECT_EQ(E_FAIL, scan.ScanFilters(KS_FILTER_RENDER, categories, 2)) << c.listed;
        EXPECT_EQ(c.calls, list.EnumerationCalls()) << c.listed;
        EXPECT_EQ(c.cut, trace.Saw(cutText)) << c.listed;
    }
}
