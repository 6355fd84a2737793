#pragma once
// The one stream the device carries on both paths: four 16-bit channels at
// 44100 Hz, interleaved in channel order, one frame of 8 bytes.
#include <windows.h>

#include <mmreg.h>

#include <cstdint>

#include "device/frame_shape.h"

constexpr DWORD kStreamRate = 44100;
constexpr WORD kStreamBits = 16;
static_assert(kFrameBytes == kFrameChannels * kStreamBits / 8, "frame of 16-bit samples");

// The speaker positions each direction is opened with.
constexpr DWORD kRenderChannelMask = 0x3300;
constexpr DWORD kCaptureChannelMask = 0x0F00;

// The stream format with the given channel mask.
WAVEFORMATEXTENSIBLE StreamFormat(DWORD channelMask);
