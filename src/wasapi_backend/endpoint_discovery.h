#pragma once
// Finding the device's render and capture endpoints among the system's active
// audio endpoints: the DirectSound description of each endpoint names the
// device interface behind it, which carries the device's USB identity.
#include <windows.h>
#include <dsound.h>
#include <dsconf.h>

#include <cstddef>
#include <string>

#include "settings/setting.h"
#include "wasapi_backend/wasapi_endpoint.h"

// The description record as the DirectSound private property set answers it;
// its three string pointers widen in a 64-bit process, so its size is taken
// from the record itself in both builds.
using DescriptionRecord = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;
#ifdef _WIN64
static_assert(sizeof(DescriptionRecord) == 56, "description record, 64-bit");
static_assert(offsetof(DescriptionRecord, Description) == 24 &&
                  offsetof(DescriptionRecord, Module) == 32 &&
                  offsetof(DescriptionRecord, Interface) == 40 &&
                  offsetof(DescriptionRecord, WaveDeviceId) == 48,
              "description record members, 64-bit");
#else
static_assert(sizeof(DescriptionRecord) == 40, "description record, 32-bit");
static_assert(offsetof(DescriptionRecord, Description) == 24 &&
                  offsetof(DescriptionRecord, Module) == 28 &&
                  offsetof(DescriptionRecord, Interface) == 32 &&
                  offsetof(DescriptionRecord, WaveDeviceId) == 36,
              "description record members, 32-bit");
#endif
static_assert(offsetof(DescriptionRecord, Type) == 0 &&
                  offsetof(DescriptionRecord, DataFlow) == 4 &&
                  offsetof(DescriptionRecord, DeviceId) == 8,
              "description record head");

// The most a description (record and strings behind it) may claim; a longer
// answer is taken as no description.
constexpr ULONG kMaxDescriptionBytes = 65536;
// The longest string read from outside the answer's own buffer.
constexpr size_t kMaxOutsideStringChars = 32767;

// True when the side's endpoint was found, activated and accepts the stream
// format in the mode's share mode: endpoint holds its client and mask. The
// client found before is let go first; one activated on an endpoint that then
// refuses the format stays in endpoint. On failure why (when given) says what
// was missing or refused. Host thread only.
struct FailureCause;
bool FindRenderEndpoint(WasapiMode mode, WasapiEndpoint& endpoint, FailureCause* why = nullptr);
bool FindCaptureEndpoint(WasapiMode mode, WasapiEndpoint& endpoint, FailureCause* why = nullptr);

// The DirectSound description of one DirectSound device; a null string member
// yields an empty string.
bool QueryEndpointDescription(const GUID& deviceId, std::wstring& description,
                              std::wstring& module, std::wstring& interfacePath,
                              ULONG& waveDeviceId);

// The property set of the DirectSound private object, and the module that
// serves it (freed through the seam once the set is released).
HRESULT OpenDirectSoundPropertySet(IKsPropertySet** propertySet, HMODULE* module);
