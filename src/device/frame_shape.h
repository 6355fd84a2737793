#pragma once
// One device frame: four channels of 16-bit samples, in and out alike.
#include <cstdint>

constexpr int kFrameChannels = 4;
constexpr uint32_t kFrameBytes = kFrameChannels * sizeof(int16_t);
