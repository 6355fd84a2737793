// Malformed list answers, each ending at an inaccessible page: a read past
// the answer faults at once instead of passing unnoticed.
#include <memory>

#include "ks/answer.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks_fixture.h"

using kstest::BytesOf;
using kstest::GuardedBytes;
using kstest::MultipleItem;

namespace {

std::vector<BYTE> Repeat(const std::vector<BYTE>& item, int times)
{
    std::vector<BYTE> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), item.begin(), item.end());
    return out;
}

}  // namespace

TEST(AnswerTest, MultipleItemHeadersAreChecked)
{
    const std::vector<BYTE> item = BytesOf(devsim::StandardStreaming());
    struct Case {
        const char* what;
        std::vector<BYTE> answer;
        bool list;
        ULONG count;
    } cases[] = {
        {"empty", {}, false, 0},
        {"shorter than the header", {16, 0, 0, 0}, false, 0},
        {"Size below the header", MultipleItem(4, 0, {}), false, 0},
        {"Size beyond the answer", MultipleItem(8 + 2 * 24, 2, item), false, 0},
        {"count beyond the items", MultipleItem(8 + 24, 5, item), true, 1},
        {"count of a partial item", MultipleItem(8 + 24 + 10, 2, [&] {
             std::vector<BYTE> bytes = item;
             bytes.resize(34);
             return bytes;
         }()),
         true, 1},
        {"two whole items", MultipleItem(8 + 48, 2, Repeat(item, 2)), true, 2},
        {"no items", MultipleItem(8, 0, {}), true, 0},
    };
    for (const Case& c : cases) {
        GuardedBytes answer(c.answer);
        KsItemList list;
        EXPECT_EQ(c.list, ReadMultipleItem(answer.Size() ? answer.Data() : nullptr, answer.Size(),
                                           sizeof(KSPIN_INTERFACE), &list))
            << c.what;
        EXPECT_EQ(c.count, list.count) << c.what;
        // Walking the items reads only bytes of the answer.
        ULONG sum = 0;
        for (ULONG i = 0; i < list.count; ++i)
            sum += list.items[i * sizeof(KSPIN_INTERFACE) + sizeof(KSPIN_INTERFACE) - 1];
        EXPECT_EQ(0u, sum) << c.what;
    }
}

// CollectAudioRanges over data-range answers that end at the guard page.
class DataRangeWalkTest : public kstest::KsTest {
protected:
    void SetUp() override
    {
        HRESULT hr = E_FAIL;
        filter = std::make_unique<CKsAudRenFilter>(devsim::HolbrixPath().c_str(), &hr);
        ASSERT_HRESULT_SUCCEEDED(filter->Instantiate());
        pin = std::make_unique<CKsAudRenPin>(filter.get(), devsim::kHolbrixRenderPin, &hr);
        ASSERT_EQ(S_OK, hr);
    }
    void TearDown() override
    {
        pin.reset();
        filter.reset();
        KsTest::TearDown();
    }
    // Points the pin at the answer as ReadPinProperties would have.
    HRESULT Walk(const GuardedBytes& answer)
    {
        KsItemList list;
        if (!ReadMultipleItem(answer.Data(), answer.Size(), 0, &list))
            return E_ABORT;
        pin->m_cDataRanges = list.count;
        pin->m_pDataRanges = reinterpret_cast<const KSDATARANGE*>(list.items);
        pin->m_cbDataRanges = list.bytes;
        return pin->CollectAudioRanges();
    }
    std::unique_ptr<CKsAudRenFilter> filter;
    std::unique_ptr<CKsAudRenPin> pin;
};

TEST_F(DataRangeWalkTest, RangesAreReadOnlyInsideTheAnswer)
{
    const KSDATARANGE_AUDIO good = devsim::AudioRange(4, 16, 16, 44100, 44100);
    KSDATARANGE_AUDIO huge = good;
    huge.DataRange.FormatSize = 0x10000;  // walks past the end
    KSDATARANGE_AUDIO zero = good;
    zero.DataRange.FormatSize = 0;  // would never move on
    std::vector<BYTE> shortRange = BytesOf(good);
    shortRange.resize(sizeof(KSDATARANGE));
    reinterpret_cast<KSDATARANGE*>(shortRange.data())->FormatSize = sizeof(KSDATARANGE);

    struct Case {
        const char* what;
        std::vector<BYTE> items;
        ULONG count;
        HRESULT result;
        size_t copied;
    } cases[] = {
        {"one good range", BytesOf(good), 1, S_OK, 1},
        {"count beyond the ranges", BytesOf(good), 9, S_OK, 1},
        {"FormatSize past the end", BytesOf(huge), 1, E_FAIL, 0},
        {"good, then past the end", [&] {
             std::vector<BYTE> two = BytesOf(good);
             std::vector<BYTE> bad = BytesOf(huge);
             two.insert(two.end(), bad.begin(), bad.end());
             return two;
         }(), 2, S_OK, 1},
        {"FormatSize 0", BytesOf(zero), 3, E_FAIL, 0},
        {"audio range shorter than KSDATARANGE_AUDIO", shortRange, 1, S_OK, 0},
        {"a range cut off by the end", [&] {
             std::vector<BYTE> cut = BytesOf(good);
             cut.resize(70);
             return cut;
         }(), 1, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        GuardedBytes answer(
            MultipleItem(static_cast<ULONG>(8 + c.items.size()), c.count, c.items));
        trace.Clear();
        EXPECT_EQ(c.result, Walk(answer)) << c.what;
        EXPECT_EQ(c.copied, pin->m_listAudioRanges.size()) << c.what;
        if (FAILED(c.result)) {
            EXPECT_TRUE(trace.Saw(L"No audio dataranges on the pin")) << c.what;
        }
    }
}
