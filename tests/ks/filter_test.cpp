#include <memory>
#include <string>

#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks/records.h"
#include "ks_fixture.h"

using devsim::HolbrixPath;
using kstest::KsTest;

using FilterTest = KsTest;

namespace {
std::string testenvText(const std::vector<std::wstring>& lines)
{
    std::string out;
    for (const std::wstring& line : lines)
        out += std::string(line.begin(), line.end()) + "\n";
    return out;
}
}  // namespace

TEST_F(FilterTest, NullNameIsRefused)
{
    HRESULT hr = S_OK;
    CKsFilter filter(nullptr, &hr);
    EXPECT_EQ(E_INVALIDARG, hr);
    EXPECT_TRUE(trace.Saw(L"pszName cannot be NULL"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, filter.m_handle);
    EXPECT_EQ(KS_FILTER_PLAIN, filter.m_filterKind);
}

TEST_F(FilterTest, PathIsKeptUpTo259Characters)
{
    struct Case {
        size_t length;
        bool opens;
    } cases[] = {{260, false}, {400, false}, {259, true}};  // longer ones first: they cut to 259
    for (const Case& c : cases) {
        const std::wstring path = devsim::HolbrixPathOfLength(c.length);
        sim.AddInterface({path, devsim::HolbrixFilter(), {}, {}});
        HRESULT hr = E_FAIL;
        CKsAudRenFilter filter(path.c_str(), &hr);
        ASSERT_EQ(S_OK, hr);
        EXPECT_EQ(KS_FILTER_RENDER, filter.m_filterKind);
        EXPECT_EQ(path.substr(0, 259), filter.DevicePath()) << c.length;
        trace.Clear();
        EXPECT_EQ(c.opens ? S_OK : E_FAIL, filter.Instantiate()) << c.length;
        if (!c.opens) {
            ASSERT_EQ(1u, trace.Messages().size()) << testenvText(trace.Messages());
            const std::wstring expected = L"CKsFilter::Instantiate: CreateFile failed for device " +
                                          path.substr(0, 259) + L".  ErrorCode = 0x00000002";
            EXPECT_EQ(expected.substr(0, 259), trace.Messages()[0]);  // the trace cuts at 259
        }
    }
}

TEST_F(FilterTest, TopologyNodes)
{
    HRESULT hr = S_OK;
    CKsFilter filter(HolbrixPath().c_str(), &hr);
    ASSERT_HRESULT_SUCCEEDED(filter.Instantiate());
    ASSERT_EQ(S_OK, filter.LoadTopologyNodes());
    const GUID expected[] = {KSNODETYPE_DAC, KSNODETYPE_VOLUME, KSNODETYPE_ADC};
    ASSERT_EQ(3u, filter.m_listNodes.size());
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(i, filter.m_listNodes[i]->nodeId);
        EXPECT_EQ(0x454E4F4Eu, filter.m_listNodes[i]->tag);
        EXPECT_TRUE(IsEqualGUID(expected[i], filter.m_listNodes[i]->nodeType));
    }

    // Three nodes announced, two delivered: not a whole list.
    GUID two[2] = {KSNODETYPE_DAC, KSNODETYPE_ADC};
    sim.SetTopologyAnswer(HolbrixPath(),
                          kstest::MultipleItem(sizeof(KSMULTIPLE_ITEM) + sizeof(two), 3,
                                               kstest::BytesOf(two)));
    EXPECT_EQ(E_FAIL, filter.LoadTopologyNodes());
    EXPECT_TRUE(filter.m_listNodes.empty());

    sim.RefuseTopologyNodes(HolbrixPath());
    EXPECT_EQ(E_FAIL, filter.LoadTopologyNodes());
    EXPECT_TRUE(trace.Saw(L"Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES"));
}

TEST_F(FilterTest, DestroyClosesHandleAndPinsOnce)
{
    HRESULT hr = E_FAIL;
    auto filter = std::make_unique<CKsAudCapFilter>(HolbrixPath().c_str(), &hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_HRESULT_SUCCEEDED(filter->Instantiate());
    ASSERT_EQ(S_OK, filter->BuildPinList());
    ASSERT_EQ(2u, filter->m_listPins.size());  // the two streaming pins; bridges left out
    const WAVEFORMATEXTENSIBLE format = StreamFormat(kCaptureChannelMask);
    CKsAudPin* pin = filter->OpenCapturePin(&format.Format);
    ASSERT_NE(nullptr, pin);
    EXPECT_EQ(2, sim.OpenHandles());  // filter and pin
    filter.reset();
    EXPECT_EQ(0, sim.OpenHandles());
    EXPECT_EQ(0u, sim.CurrentInstances(HolbrixPath(), devsim::kHolbrixCapturePin));
    // Destroying the instantiated pin stopped it before closing it.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_STOP}),
              sim.StatesSet(HolbrixPath(), devsim::kHolbrixCapturePin));
}
