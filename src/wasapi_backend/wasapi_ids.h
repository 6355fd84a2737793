#pragma once
// Identifiers of the DirectSound private property set and the endpoint
// properties that the WASAPI back end reads, defined here once (the platform
// headers only declare them).
#include <windows.h>
#include <wtypes.h>

// {11AB3EC0-25EC-11D1-A4D8-00C04FC28ACA}
inline const CLSID kClsidDirectSoundPrivate = {
    0x11ab3ec0, 0x25ec, 0x11d1, {0xa4, 0xd8, 0x00, 0xc0, 0x4f, 0xc2, 0x8a, 0xca}};
// {84624F82-25EC-11D1-A4D8-00C04FC28ACA}
inline const GUID kPropsetDirectSoundDevice = {
    0x84624f82, 0x25ec, 0x11d1, {0xa4, 0xd8, 0x00, 0xc0, 0x4f, 0xc2, 0x8a, 0xca}};
// {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
inline const IID kIidKsPropertySet = {
    0x31efac30, 0x515c, 0x11d0, {0xa9, 0xaa, 0x00, 0xaa, 0x00, 0x61, 0xbe, 0x93}};
constexpr ULONG kDescriptionWProperty = 6;  // DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W

// PKEY_AudioEndpoint_GUID: the endpoint's DirectSound device GUID, as text.
inline const PROPERTYKEY kPkeyAudioEndpointGuid = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 4};
// PKEY_AudioEngine_DeviceFormat: the endpoint's own format, a WAVEFORMATEXTENSIBLE blob.
inline const PROPERTYKEY kPkeyAudioEngineDeviceFormat = {
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}}, 0};
