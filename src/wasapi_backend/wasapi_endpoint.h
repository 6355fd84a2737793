#pragma once
// One side's endpoint as discovery leaves it in the WASAPI driver object: the
// audio client activated on it and the channel mask of its device format.
#include <audioclient.h>

#include <cstdint>

#include "wasapi_backend/com_holders.h"

struct WasapiEndpoint {
    explicit WasapiEndpoint(uint32_t mask = 0) : channelMask(mask) {}
    WasapiEndpoint(const WasapiEndpoint&) = delete;
    WasapiEndpoint& operator=(const WasapiEndpoint&) = delete;

    // Takes from's client aside with a copy of its mask (which from keeps),
    // so that discovery can look anew in from and a failed look can be undone.
    void TakeAside(WasapiEndpoint& from)
    {
        client.Swap(from.client);
        channelMask = from.channelMask;
    }
    // Puts back what TakeAside took; what to held meanwhile goes with this one.
    void PutBack(WasapiEndpoint& to)
    {
        to.client.Swap(client);
        to.channelMask = channelMask;
    }

    CComRef<IAudioClient> client;
    uint32_t channelMask;
};
