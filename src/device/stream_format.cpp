#include "device/stream_format.h"

#include <ks.h>
#include <ksmedia.h>

WAVEFORMATEXTENSIBLE StreamFormat(DWORD channelMask)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = static_cast<WORD>(kFrameChannels);
    format.Format.nSamplesPerSec = kStreamRate;
    format.Format.nAvgBytesPerSec = kStreamRate * kFrameBytes;
    format.Format.nBlockAlign = static_cast<WORD>(kFrameBytes);
    format.Format.wBitsPerSample = kStreamBits;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = kStreamBits;
    format.dwChannelMask = channelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}
