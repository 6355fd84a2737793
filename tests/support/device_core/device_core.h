#ifndef HOLBRIX_DEVICE_CORE_H
#define HOLBRIX_DEVICE_CORE_H
/* The simulated USB interface's device model, shared by the in-process
 * simulator and the kernel-mode test device: its filter (pins, property
 * answers, data ranges), the connection check, the state rule, pacing and the
 * signal paths. Freestanding: no runtime, no exceptions, no allocation; it
 * includes no platform header because the kernel build cannot take the audio
 * ones. Records here have the platform's layouts (checked where the platform
 * headers are at hand, device_sim/ks_device_sim.cpp). Status codes are the
 * kernel's. C linkage: the kernel face is C. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HbxGuid { uint32_t d1; uint16_t d2, d3; uint8_t d4[8]; } HbxGuid;
typedef struct HbxIdentifier { HbxGuid set; uint32_t id, flags; } HbxIdentifier; /* KSIDENTIFIER */
typedef struct HbxDataRange {                                                    /* KSDATARANGE */
    uint32_t formatSize, flags, sampleSize, reserved;
    HbxGuid majorFormat, subFormat, specifier;
} HbxDataRange;
typedef struct HbxAudioRange {                                          /* KSDATARANGE_AUDIO */
    HbxDataRange range;
    uint32_t maxChannels, minBits, maxBits, minRate, maxRate;
    uint32_t padding; /* the platform's record is 8-byte aligned */
} HbxAudioRange;

typedef struct HbxPin {
    uint32_t communication, dataFlow;
    const HbxIdentifier* interfaces; uint32_t interfaceCount;
    const HbxIdentifier* mediums; uint32_t mediumCount;
    const HbxAudioRange* ranges; uint32_t rangeCount;
    uint32_t possibleInstances;
    HbxGuid category;
    const uint16_t* name; /* UTF-16, terminated */
} HbxPin;

typedef struct HbxFilter {
    const HbxPin* pins; uint32_t pinCount;
    const HbxGuid* nodes; uint32_t nodeCount;
} HbxFilter;

/* Kernel status codes the model answers with. */
#define HBX_STATUS_SUCCESS               0x00000000u
#define HBX_STATUS_PENDING               0x00000103u
#define HBX_STATUS_BUFFER_OVERFLOW       0x80000005u
#define HBX_STATUS_DEVICE_BUSY           0x80000011u
#define HBX_STATUS_UNSUCCESSFUL          0xC0000001u
#define HBX_STATUS_INVALID_PARAMETER     0xC000000Du
#define HBX_STATUS_INVALID_DEVICE_REQUEST 0xC0000010u
#define HBX_STATUS_BUFFER_TOO_SMALL      0xC0000023u
#define HBX_STATUS_DEVICE_DOES_NOT_EXIST 0xC00000C0u
#define HBX_STATUS_CANCELLED             0xC0000120u
#define HBX_STATUS_INVALID_DEVICE_STATE  0xC0000184u
#define HBX_STATUS_NOT_FOUND             0xC0000225u
#define HBX_STATUS_PROPSET_NOT_FOUND     0xC0000230u
#define HBX_STATUS_NO_MATCH              0xC0000272u

/* The stream the device runs: 4 channels of 16-bit PCM at 44100 Hz. */
#define HBX_CHANNELS 4
#define HBX_FRAME_BYTES 8
#define HBX_SAMPLE_RATE 44100u
#define HBX_LOOP_FRAMES (1u << 17) /* how far back the loopback can reach */

extern const HbxGuid kHbxCategoryAudio, kHbxCategoryRender, kHbxCategoryCapture;
extern const HbxGuid kHbxPropsetPin, kHbxPropsetTopology, kHbxPropsetConnection, kHbxPropsetAudio;
/* KSPROPERTY_AUDIO_POSITION: a pin's stream position, in bytes from the start
 * of its stream (played on the render pin, captured on the capture pin). */
#define HBX_AUDIO_POSITION 5u

/* The USB interface's filter: render sink 0, bridge out 1, bridge in 2, capture sink 3. */
const HbxFilter* HbxHolbrixFilter(void);
#define HBX_RENDER_PIN 0u
#define HBX_CAPTURE_PIN 3u

int HbxSameGuid(const HbxGuid* a, const HbxGuid* b);

/* The answer to a KSPROPSETID_Pin get: written to out when it fits, its size
 * in *needed either way. currentInstances: the pin's instances now. */
uint32_t HbxPinProperty(const HbxFilter* filter, uint32_t pinId, uint32_t property,
                        uint32_t currentInstances, void* out, uint32_t outSize, uint32_t* needed);
/* KSPROPERTY_TOPOLOGY_NODES, the same way. */
uint32_t HbxNodesProperty(const HbxFilter* filter, void* out, uint32_t outSize, uint32_t* needed);
/* The kernel's size rule for a get: a size query (no buffer) learns the size,
 * a short buffer is refused. *returned: the byte count reported. */
uint32_t HbxAnswerStatus(uint32_t needed, uint32_t outSize, uint32_t* returned);

/* Is a connection request one the pin would take? pinToHandleSet: the request
 * names another pin to connect to. format: KSDATAFORMAT and what follows,
 * formatBytes of it present. */
uint32_t HbxCheckConnect(const HbxPin* pin, const HbxIdentifier* interface_,
                         const HbxIdentifier* medium, int pinToHandleSet, const void* format,
                         uint32_t formatBytes);
/* KSSTATE_STOP .. KSSTATE_RUN. */
int HbxStateValid(uint32_t state);

/* Pacing: how many frames are due after `elapsed` ticks of a clock with
 * `frequency` ticks per second. */
uint64_t HbxFramesDue(uint64_t elapsed, uint64_t frequency);

/* The default capture signal: distinct, reproducible samples per frame and channel. */
int16_t HbxPatternSample(uint64_t frame, int channel);

/* Render to capture loopback: what was played at device frame f comes back
 * `delay` frames later. The ring is set up by the owner (HBX_LOOP_FRAMES frames). */
typedef struct HbxLoop {
    int16_t (*ring)[HBX_CHANNELS];
    uint32_t delay;
} HbxLoop;
void HbxLoopPlay(HbxLoop* loop, uint64_t frame, const int16_t samples[HBX_CHANNELS]);
void HbxLoopSilence(HbxLoop* loop, uint64_t frame);
void HbxLoopCapture(const HbxLoop* loop, uint64_t frame, int16_t samples[HBX_CHANNELS]);

#ifdef __cplusplus
}
#endif
#endif
