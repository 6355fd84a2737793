#include <gtest/gtest.h>

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include "device/stream_format.h"

TEST(StreamFormat, FieldsOfBothDirections)
{
    struct Case {
        const char* what;
        DWORD mask;
        DWORD speakers;  // the positions each direction is opened with
    };
    const Case cases[] = {
        {"render", kRenderChannelMask, 0x3300},
        {"capture", kCaptureChannelMask, 0x0F00},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEXTENSIBLE format = StreamFormat(c.mask);
        EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, format.Format.wFormatTag) << c.what;
        EXPECT_EQ(4, format.Format.nChannels) << c.what;
        EXPECT_EQ(44100u, format.Format.nSamplesPerSec) << c.what;
        EXPECT_EQ(352800u, format.Format.nAvgBytesPerSec) << c.what;
        EXPECT_EQ(8, format.Format.nBlockAlign) << c.what;
        EXPECT_EQ(16, format.Format.wBitsPerSample) << c.what;
        EXPECT_EQ(22, format.Format.cbSize) << c.what;
        EXPECT_EQ(16, format.Samples.wValidBitsPerSample) << c.what;
        EXPECT_EQ(c.speakers, format.dwChannelMask) << c.what;
        EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_PCM, format.SubFormat)) << c.what;
    }
}
