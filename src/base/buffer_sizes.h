#pragma once
// The host buffer sizes each audio path takes, in frames: the one place the
// back ends, the settings and the dialog read them from.

struct BufferSizeRange {
    long min;
    long max;
    long granularity;
    long preferred;  // when the settings file names none, or one out of range

    bool Holds(long size) const { return size >= min && size <= max; }
};

// Both paths share all but the smallest size: WASAPI endpoints do not keep
// up with blocks shorter than 192 frames.
constexpr long kLargestBufferSize = 1024;
constexpr long kBufferGranularity = 32;
constexpr long kPreferredBufferSize = 512;
constexpr BufferSizeRange kKsBufferSizes = {128, kLargestBufferSize, kBufferGranularity,
                                            kPreferredBufferSize};
constexpr BufferSizeRange kWasapiBufferSizes = {192, kLargestBufferSize, kBufferGranularity,
                                                kPreferredBufferSize};

// What the settings store: a size that one of the paths takes.
constexpr BufferSizeRange kAnyBufferSizes = {
    kKsBufferSizes.min < kWasapiBufferSizes.min ? kKsBufferSizes.min : kWasapiBufferSizes.min,
    kKsBufferSizes.max > kWasapiBufferSizes.max ? kKsBufferSizes.max : kWasapiBufferSizes.max,
    kBufferGranularity, kPreferredBufferSize};
