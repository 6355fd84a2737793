#include <cwchar>
#include <memory>
#include <string>

#include "device/stream_format.h"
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
    EXPECT_EQ(INVALID_HANDLE_VALUE, filter.m_handle.Get());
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

TEST_F(FilterTest, PinCountIsBounded)
{
    // The USB interface has four pin types; a count beyond kMaxPinTypes is
    // cut there (and said so), one within it is walked whole.
    struct Case {
        ULONG count;
        ULONG walked;  // pin identifiers asked for
        bool cut;
    } cases[] = {
        {0, 0, false},
        {4, 4, false},
        {kMaxPinTypes, kMaxPinTypes, false},
        {kMaxPinTypes + 1, kMaxPinTypes, true},
        {5000, kMaxPinTypes, true},
        {0xFFFFFFFF, kMaxPinTypes, true},
    };
    wchar_t cutText[160];
    for (const Case& c : cases) {
        swprintf(cutText, 160, L"The filter reports %lu pin types: only the first %lu are read",
                 c.count, kMaxPinTypes);
        sim.SetPropertyAnswer(HolbrixPath(), 0, KSPROPERTY_PIN_CTYPES, kstest::BytesOf(c.count));
        for (bool audio : {true, false}) {
            trace.Clear();
            const ULONG before = sim.PropertyRequests(HolbrixPath(), KSPROPERTY_PIN_COMMUNICATION);
            HRESULT hr = E_FAIL;
            std::unique_ptr<CKsFilter> filter;
            if (audio)
                filter = std::make_unique<CKsAudRenFilter>(HolbrixPath().c_str(), &hr);
            else
                filter = std::make_unique<CKsFilter>(HolbrixPath().c_str(), &hr);
            ASSERT_HRESULT_SUCCEEDED(filter->Instantiate());
            // Only the USB interface's own pins are there to be found: the
            // audio form keeps its two streaming pins, the plain one a pin per
            // identifier asked for.
            EXPECT_EQ(c.count == 0 ? E_FAIL : S_OK, filter->BuildPinList())
                << c.count << " audio " << audio;
            const size_t pins = audio ? (c.count == 0 ? 0 : 2) : c.walked;
            EXPECT_EQ(pins, filter->m_listPins.size()) << c.count << " audio " << audio;
            // The audio form asks each identifier, and each pin it creates asks again.
            EXPECT_EQ(c.walked + (audio ? pins : 0),
                      sim.PropertyRequests(HolbrixPath(), KSPROPERTY_PIN_COMMUNICATION) - before)
                << c.count << " audio " << audio;
            EXPECT_EQ(c.cut, trace.Saw(cutText)) << c.count << " audio " << audio;
        }
    }
}
