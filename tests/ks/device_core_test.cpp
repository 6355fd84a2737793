// The device model's constants and records are the platform's: the kernel
// face cannot include the audio headers, so the model spells them out once.
#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>

#include "device_core/device_core.h"
#include "ks/records.h"

namespace {

bool Same(const HbxGuid& model, const GUID& platform)
{
    return memcmp(&model, &platform, sizeof(GUID)) == 0;
}

TEST(DeviceCore, GuidsAreThePlatformsOnes)
{
    EXPECT_TRUE(Same(kHbxCategoryAudio, KSCATEGORY_AUDIO));
    EXPECT_TRUE(Same(kHbxCategoryRender, KSCATEGORY_RENDER));
    EXPECT_TRUE(Same(kHbxCategoryCapture, KSCATEGORY_CAPTURE));
    EXPECT_TRUE(Same(kHbxPropsetPin, KSPROPSETID_Pin));
    EXPECT_TRUE(Same(kHbxPropsetTopology, kPropsetTopology));
    EXPECT_TRUE(Same(kHbxPropsetConnection, KSPROPSETID_Connection));
}

// The header's KSPROPSETID_Topology is the topology-node set in C++ (see
// ks/records.h); the driver and the device use the value.
TEST(DeviceCore, TopologySetIsNotTheHeadersMistakenOne)
{
    const GUID node = KSPROPSETID_TopologyNode;
    EXPECT_FALSE(Same(kHbxPropsetTopology, node));
    EXPECT_EQ(kPropsetTopology.Data1, 0x720D4AC0ul);
}

TEST(DeviceCore, HolbrixFilterNamesThePlatformsSetsAndFormats)
{
    const HbxFilter& filter = *HbxHolbrixFilter();
    ASSERT_EQ(filter.pinCount, 4u);
    const HbxPin& render = filter.pins[HBX_RENDER_PIN];
    EXPECT_TRUE(Same(render.interfaces[0].set, KSINTERFACESETID_Standard));
    EXPECT_EQ(render.interfaces[0].id, static_cast<uint32_t>(KSINTERFACE_STANDARD_STREAMING));
    EXPECT_TRUE(Same(render.mediums[0].set, KSMEDIUMSETID_Standard));
    EXPECT_TRUE(Same(render.ranges[0].range.majorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(Same(render.ranges[0].range.subFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(Same(render.ranges[0].range.specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_TRUE(Same(render.category, KSCATEGORY_AUDIO));
    const HbxPin& capture = filter.pins[HBX_CAPTURE_PIN];
    EXPECT_TRUE(Same(capture.category, PINNAME_CAPTURE));
    EXPECT_TRUE(Same(filter.pins[1].ranges[0].range.subFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_TRUE(Same(filter.pins[1].ranges[0].range.specifier, KSDATAFORMAT_SPECIFIER_NONE));
    EXPECT_TRUE(Same(filter.pins[1].category, KSNODETYPE_SPEAKER));
    EXPECT_TRUE(Same(filter.pins[2].category, KSNODETYPE_MICROPHONE));
    ASSERT_EQ(filter.nodeCount, 3u);
    EXPECT_TRUE(Same(filter.nodes[0], KSNODETYPE_DAC));
    EXPECT_TRUE(Same(filter.nodes[1], KSNODETYPE_VOLUME));
    EXPECT_TRUE(Same(filter.nodes[2], KSNODETYPE_ADC));
}

TEST(DeviceCore, SizeRuleOfAGet)
{
    struct Case {
        uint32_t needed, outSize, status, returned;
    } cases[] = {
        {4, 0, HBX_STATUS_BUFFER_OVERFLOW, 4},
        {4, 3, HBX_STATUS_BUFFER_TOO_SMALL, 0},
        {4, 4, HBX_STATUS_SUCCESS, 4},
        {4, 64, HBX_STATUS_SUCCESS, 4},
        {0, 0, HBX_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        uint32_t returned = 99;
        EXPECT_EQ(HbxAnswerStatus(c.needed, c.outSize, &returned), c.status) << c.outSize;
        EXPECT_EQ(returned, c.returned) << c.outSize;
    }
}

TEST(DeviceCore, PacingSplitsLongRunsWithoutOverflow)
{
    EXPECT_EQ(HbxFramesDue(1000, 1000), 44100u);
    EXPECT_EQ(HbxFramesDue(1, 1000), 44u);
    const uint64_t frequency = 10000000;  // 100 ns ticks
    const uint64_t aYear = 365ull * 86400 * frequency;
    EXPECT_EQ(HbxFramesDue(aYear, frequency), 365ull * 86400 * 44100);
}

TEST(DeviceCore, LoopbackReturnsWhatWasPlayedDelayed)
{
    static int16_t ring[HBX_LOOP_FRAMES][HBX_CHANNELS];
    HbxLoop loop = {ring, 3};
    for (uint64_t f = 0; f < 10; ++f) {
        const int16_t played[HBX_CHANNELS] = {HbxPatternSample(f, 0), HbxPatternSample(f, 1),
                                              HbxPatternSample(f, 2), HbxPatternSample(f, 3)};
        HbxLoopPlay(&loop, f, played);
        int16_t got[HBX_CHANNELS];
        HbxLoopCapture(&loop, f, got);
        for (int c = 0; c < HBX_CHANNELS; ++c)
            EXPECT_EQ(got[c], f < 3 ? 0 : HbxPatternSample(f - 3, c)) << f;
    }
}

}  // namespace
