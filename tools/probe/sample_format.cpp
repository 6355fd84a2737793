#include "sample_format.h"

#include <cmath>
#include <cstring>

namespace probe {

namespace {

// Full scale of the integer types: the largest positive sample.
double FullScale(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt32LSB16:
        return 32767.0;
    case ASIOSTInt32LSB18:
        return 131071.0;
    case ASIOSTInt32LSB20:
        return 524287.0;
    case ASIOSTInt24LSB:
    case ASIOSTInt32LSB24:
        return 8388607.0;
    case ASIOSTInt32LSB:
        return 2147483647.0;
    default:
        return 0;
    }
}

// Bits to drop to turn the type's integer into a 16-bit sample.
int ShiftTo16(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt32LSB18:
        return 2;
    case ASIOSTInt32LSB20:
        return 4;
    case ASIOSTInt24LSB:
    case ASIOSTInt32LSB24:
        return 8;
    case ASIOSTInt32LSB:
        return 16;
    default:
        return 0;
    }
}

int16_t Clamp16(double value)
{
    const double scaled = std::lround(value * 32767.0);
    return static_cast<int16_t>(scaled > 32767.0 ? 32767 : scaled < -32768.0 ? -32768 : scaled);
}

}  // namespace

int SampleBytes(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
        return 4;
    case ASIOSTFloat64LSB:
        return 8;
    default:
        return 0;
    }
}

void WriteSample(void* buffer, long index, ASIOSampleType type, double value)
{
    unsigned char* at = static_cast<unsigned char*>(buffer) + index * SampleBytes(type);
    if (value > 1.0)
        value = 1.0;
    if (value < -1.0)
        value = -1.0;
    if (type == ASIOSTFloat32LSB) {
        const float sample = static_cast<float>(value);
        std::memcpy(at, &sample, sizeof sample);
        return;
    }
    if (type == ASIOSTFloat64LSB) {
        std::memcpy(at, &value, sizeof value);
        return;
    }
    const int32_t sample = static_cast<int32_t>(std::lround(value * FullScale(type)));
    const int bytes = SampleBytes(type);
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<unsigned char>((static_cast<uint32_t>(sample) >> (8 * i)) & 0xFF);
}

int16_t ReadSample16(const void* buffer, long index, ASIOSampleType type)
{
    const unsigned char* at = static_cast<const unsigned char*>(buffer) + index * SampleBytes(type);
    if (type == ASIOSTFloat32LSB) {
        float sample = 0;
        std::memcpy(&sample, at, sizeof sample);
        return Clamp16(sample);
    }
    if (type == ASIOSTFloat64LSB) {
        double sample = 0;
        std::memcpy(&sample, at, sizeof sample);
        return Clamp16(sample);
    }
    const int bytes = SampleBytes(type);
    uint32_t raw = 0;
    for (int i = 0; i < bytes; ++i)
        raw |= static_cast<uint32_t>(at[i]) << (8 * i);
    // Sign-extend from the type's width (3 bytes for Int24, else 2 or 4).
    if (bytes == 3 && (raw & 0x800000u))
        raw |= 0xFF000000u;
    if (bytes == 2 && (raw & 0x8000u))
        raw |= 0xFFFF0000u;
    const int32_t sample = static_cast<int32_t>(raw);
    return static_cast<int16_t>(sample >> ShiftTo16(type));
}

}  // namespace probe
