#pragma once
// The Kernel Streaming records that cross to the kernel, with their sizes
// checked for each architecture. A 64-bit process sends the 64-bit layouts
// (pointers and handles are 8 bytes), so every size below is the platform's
// sizeof, never a number written down for 32-bit Windows.
#include <windows.h>
#include <mmreg.h>
#include <setupapi.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstddef>

// The connection request: KSPIN_CONNECT, then KSDATAFORMAT, then the wave format.
constexpr ULONG kDataFormatOffset = sizeof(KSPIN_CONNECT);
constexpr ULONG kWaveFormatOffset = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
constexpr ULONG kWaveFormatExBytes = 18;  // WAVEFORMATEX without extra bytes
constexpr ULONG kInitialPinConnectBytes = kWaveFormatOffset + kWaveFormatExBytes;

// The interface-detail buffer of discovery: the fixed part and a MAX_PATH path.
constexpr DWORD kInterfaceDetailBytes =
    sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * sizeof(wchar_t);

// KSPROPERTY_PIN_NAME is read into a 260-character field, one byte short of it,
// so that the last character always stays zero.
constexpr ULONG kPinNameChars = MAX_PATH;
constexpr ULONG kPinNameReadBytes = kPinNameChars * sizeof(wchar_t) - 1;

// KSPIN_COMMUNICATION and KSPIN_DATAFLOW values, as read from the device.
constexpr ULONG kCommunicationNone = KSPIN_COMMUNICATION_NONE;
constexpr ULONG kCommunicationSink = KSPIN_COMMUNICATION_SINK;
constexpr ULONG kCommunicationSource = KSPIN_COMMUNICATION_SOURCE;
constexpr ULONG kCommunicationBoth = KSPIN_COMMUNICATION_BOTH;
constexpr ULONG kDataFlowIn = KSPIN_DATAFLOW_IN;
constexpr ULONG kDataFlowOut = KSPIN_DATAFLOW_OUT;

// KSPROPSETID_Topology by value: mingw-w64's ksmedia.h declares
// KSPROPSETID_TopologyNode with the same uuid tag, so the header's name yields
// the topology-node set (45FFAAA1-...) in C++, which no filter answers for the
// node list.
constexpr GUID kPropsetTopology = {0x720D4AC0, 0x7533, 0x11D0,
                                   {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// Priority of the connection request.
constexpr ULONG kPinPrioritySubClass = 1;

// Records whose layout is fixed on both architectures.
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY");
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN");
static_assert(offsetof(KSP_PIN, PinId) == 24, "KSP_PIN.PinId");
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM");
static_assert(sizeof(KSPIN_INTERFACE) == 24, "KSPIN_INTERFACE");
static_assert(sizeof(KSPIN_MEDIUM) == 24, "KSPIN_MEDIUM");
static_assert(sizeof(KSPIN_CINSTANCES) == 8, "KSPIN_CINSTANCES");
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT");
static_assert(sizeof(KSDATARANGE) == 64, "KSDATARANGE");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64, "MaximumChannels");
static_assert(sizeof(WAVEFORMATEX) == kWaveFormatExBytes, "WAVEFORMATEX");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4, "DevicePath");
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48, "KSPIN_CONNECT.PinId");
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32, "KSSTREAM_HEADER.FrameExtent");
static_assert(offsetof(KSSTREAM_HEADER, DataUsed) == 36, "KSSTREAM_HEADER.DataUsed");
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40, "KSSTREAM_HEADER.Data");

#ifdef _WIN64
static_assert(sizeof(KSSTREAM_HEADER) == 56, "KSSTREAM_HEADER (64-bit)");
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 48, "OptionsFlags (64-bit)");
static_assert(sizeof(KSPIN_CONNECT) == 72, "KSPIN_CONNECT (64-bit)");
static_assert(offsetof(KSPIN_CONNECT, PinToHandle) == 56, "PinToHandle (64-bit)");
static_assert(offsetof(KSPIN_CONNECT, Priority) == 64, "Priority (64-bit)");
static_assert(kInitialPinConnectBytes == 154, "connection request (64-bit)");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "detail (64-bit)");
static_assert(kInterfaceDetailBytes == 528, "detail buffer (64-bit)");
#else
static_assert(sizeof(KSSTREAM_HEADER) == 48, "KSSTREAM_HEADER (32-bit)");
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 44, "OptionsFlags (32-bit)");
static_assert(sizeof(KSPIN_CONNECT) == 64, "KSPIN_CONNECT (32-bit)");
static_assert(offsetof(KSPIN_CONNECT, PinToHandle) == 52, "PinToHandle (32-bit)");
static_assert(offsetof(KSPIN_CONNECT, Priority) == 56, "Priority (32-bit)");
static_assert(kInitialPinConnectBytes == 146, "connection request (32-bit)");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "detail (32-bit)");
static_assert(kInterfaceDetailBytes == 526, "detail buffer (32-bit)");
#endif
