#pragma once
// One sample of an ASIO buffer written from, or read to, a plain number, for
// the little-endian sample types. The probe's tone and impulse are written
// as values in [-1, 1]; the recording is kept as 16-bit samples.
#include <cstdint>

#include "asio/asio.h"

namespace probe {

// Bytes per sample of the type, 0 when the probe cannot handle it.
int SampleBytes(ASIOSampleType type);
void WriteSample(void* buffer, long index, ASIOSampleType type, double value);
int16_t ReadSample16(const void* buffer, long index, ASIOSampleType type);

}  // namespace probe
