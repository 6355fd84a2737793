#include "ks/enum.h"
#include "ks_fixture.h"

using EnumTest = kstest::KsTest;

TEST_F(EnumTest, ScanListsEveryUsableFilterAndReleasesThem)
{
    CKsEnumFilters filters;
    const GUID categories[2] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
    ASSERT_EQ(S_OK, filters.ScanFilters(KS_FILTER_CAPTURE, categories, 2));
    ASSERT_EQ(2u, filters.m_listFilters.size());
    EXPECT_EQ(devsim::CodecPath(L"rearlineinwave"), filters.m_listFilters[0]->DevicePath());
    EXPECT_EQ(KS_FILTER_CAPTURE, filters.m_listFilters[1]->m_filterKind);
    EXPECT_EQ(0, sim.OpenInfoSets());
    EXPECT_EQ(2, sim.OpenHandles());
    // A second scan starts from an empty list.
    ASSERT_EQ(S_OK, filters.ScanFilters(KS_FILTER_CAPTURE, categories, 2));
    EXPECT_EQ(2u, filters.m_listFilters.size());
    EXPECT_EQ(S_OK, filters.ReleaseFilters());
    EXPECT_EQ(0, sim.OpenHandles());

    const GUID none[2] = {GUID_NULL, KSCATEGORY_CAPTURE};
    EXPECT_EQ(E_FAIL, filters.ScanFilters(KS_FILTER_CAPTURE, none, 2));
    EXPECT_EQ(E_FAIL, filters.ScanFilters(KS_FILTER_CAPTURE, nullptr, 0));
}
