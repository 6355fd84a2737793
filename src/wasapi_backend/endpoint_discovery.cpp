#include "wasapi_backend/endpoint_discovery.h"

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstring>
#include <memory>
#include <new>

#include "device/device_identity.h"
#include "device/stream_format.h"
#include "diagnostics/failure_cause.h"
#include "diagnostics/format_text.h"
#include "platform/device_calls.h"
#include "wasapi_backend/com_holders.h"
#include "wasapi_backend/stream_setup.h"
#include "wasapi_backend/wasapi_ids.h"

namespace {

// Where the channel mask lies in a WAVEFORMATEXTENSIBLE blob.
constexpr size_t kMaskOffset = offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask);
static_assert(kMaskOffset == 20, "channel mask offset");

struct Side {
    EDataFlow flow;
    const wchar_t* name;  // "render", "capture": for the failure's cause
    uint32_t defaultMask;
};

const Side kRenderSide = {eRender, L"render", kRenderChannelMask};
const Side kCaptureSide = {eCapture, L"capture", kCaptureChannelMask};

// The side's mask from the endpoint's device format, when it can be read and
// is long enough to hold one.
uint32_t ChannelMaskOf(IPropertyStore* store, uint32_t defaultMask)
{
    CPropVariant format;
    if (store->GetValue(kPkeyAudioEngineDeviceFormat, format.Out()) != S_OK)
        return defaultMask;
    const PROPVARIANT& value = format.Value();
    if (value.vt != VT_BLOB || value.blob.pBlobData == nullptr ||
        value.blob.cbSize < kMaskOffset + sizeof(uint32_t))
        return defaultMask;
    uint32_t mask = 0;
    std::memcpy(&mask, value.blob.pBlobData + kMaskOffset, sizeof mask);
    return mask;
}

// One string of the answer: inside the answer's buffer it ends at the
// buffer's end at the latest; elsewhere (the handler's own memory) at a fixed
// length.
std::wstring StringOf(const wchar_t* text, const BYTE* buffer, size_t bytes)
{
    if (text == nullptr)
        return std::wstring();
    const BYTE* at = reinterpret_cast<const BYTE*>(text);
    size_t limit = kMaxOutsideStringChars;
    if (at >= buffer && at < buffer + bytes)
        limit = static_cast<size_t>(buffer + bytes - at) / sizeof(wchar_t);
    size_t length = 0;
    while (length < limit) {
        wchar_t c;
        std::memcpy(&c, at + length * sizeof(wchar_t), sizeof c);
        if (c == L'\0')
            break;
        ++length;
    }
    std::wstring result(length, L'\0');
    if (length > 0)
        std::memcpy(&result[0], at, length * sizeof(wchar_t));
    return result;
}

bool FindEndpoint(WasapiMode mode, const Side& side, WasapiEndpoint& endpoint, FailureCause* why)
{
    CComRef<IAudioClient>& client = endpoint.client;
    client.Reset();

    CComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = Device().createDeviceEnumerator(enumerator.Out());
    if (FAILED(hr) || !enumerator) {
        SayWhy(why, L"the audio endpoints could not be listed (hr 0x%08x)",
               static_cast<unsigned>(hr));
        return false;
    }
    CComRef<IMMDeviceCollection> collection;
    hr = enumerator->EnumAudioEndpoints(side.flow, DEVICE_STATE_ACTIVE, collection.Out());
    if (FAILED(hr) || !collection) {
        SayWhy(why, L"the active %s endpoints could not be listed (hr 0x%08x)", side.name,
               static_cast<unsigned>(hr));
        return false;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count)))
        count = 0;
    // An endpoint that cannot be read ends the search: as no endpoint found.
    const auto unreadable = [&](UINT index) {
        SayWhy(why, L"%s endpoint %u of %u could not be read", side.name, index + 1, count);
        return false;
    };

    for (UINT index = 0; index < count; ++index) {
        CComRef<IMMDevice> device;
        if (FAILED(collection->Item(index, device.Out())) || !device)
            return unreadable(index);
        CComRef<IPropertyStore> store;
        if (FAILED(device->OpenPropertyStore(STGM_READ, store.Out())) || !store)
            return unreadable(index);
        CPropVariant guidText;
        if (FAILED(store->GetValue(kPkeyAudioEndpointGuid, guidText.Out())))
            return unreadable(index);
        // Anything but a text value cannot be parsed: as a missing GUID.
        if (guidText.Value().vt != VT_LPWSTR || guidText.Value().pwszVal == nullptr)
            return unreadable(index);
        GUID deviceId;
        if (FAILED(CLSIDFromString(guidText.Value().pwszVal, &deviceId)))
            return unreadable(index);

        std::wstring description, module, interfacePath;
        ULONG waveDeviceId = 0;
        QueryEndpointDescription(deviceId, description, module, interfacePath, waveDeviceId);
        if (!PathHasDeviceIdentity(interfacePath.c_str()))
            continue;

        const uint32_t mask = ChannelMaskOf(store.Get(), side.defaultMask);
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                              client.OutVoid());
        if (FAILED(hr) || !client) {
            SayWhy(why, L"the device's %s endpoint gave no audio client (hr 0x%08x)", side.name,
                   static_cast<unsigned>(hr));
            return false;
        }
        WAVEFORMATEXTENSIBLE format = StreamFormat(mask);
        const auto shareMode = ShareModeOf(mode);
        CTaskMem<WAVEFORMATEX> closest;
        // A closest match exists only in shared mode; exclusive mode takes none.
        const HRESULT supported = client->IsFormatSupported(
            shareMode, &format.Format,
            shareMode == AUDCLNT_SHAREMODE_SHARED ? closest.Out() : nullptr);
        if (supported != S_OK) {
            SayWhy(why, L"the device's %s endpoint refuses 44100 Hz, 16-bit, 4 channels in %s mode (hr 0x%08x)",
                   side.name, ShareModeName(shareMode), static_cast<unsigned>(supported));
            return false;
        }
        endpoint.channelMask = mask;
        return true;
    }
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);
    SayWhy(why, L"no %s endpoint of the device (%s) among the %u active", side.name, identity,
           count);
    return false;
}

}  // namespace

bool FindRenderEndpoint(WasapiMode mode, WasapiEndpoint& endpoint, FailureCause* why)
{
    return FindEndpoint(mode, kRenderSide, endpoint, why);
}

bool FindCaptureEndpoint(WasapiMode mode, WasapiEndpoint& endpoint, FailureCause* why)
{
    return FindEndpoint(mode, kCaptureSide, endpoint, why);
}

HRESULT OpenDirectSoundPropertySet(IKsPropertySet** propertySet, HMODULE* module)
{
    *propertySet = nullptr;
    *module = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    HMODULE library = Device().loadDirectSound(&getClassObject);
    if (library == nullptr || getClassObject == nullptr) {
        if (library != nullptr)
            Device().freeDirectSound(library);
        return E_FAIL;
    }
    CComRef<IClassFactory> factory;
    HRESULT hr = getClassObject(kClsidDirectSoundPrivate, IID_IClassFactory, factory.OutVoid());
    if (SUCCEEDED(hr) && !factory)
        hr = E_FAIL;
    CComRef<IKsPropertySet> set;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(nullptr, kIidKsPropertySet, set.OutVoid());
        if (SUCCEEDED(hr) && !set)
            hr = E_FAIL;
    }
    factory.Reset();
    if (FAILED(hr)) {
        set.Reset();
        Device().freeDirectSound(library);
        return hr;
    }
    *propertySet = set.Get();
    set.Get()->AddRef();
    *module = library;
    return S_OK;
}

bool QueryEndpointDescription(const GUID& deviceId, std::wstring& description,
                              std::wstring& module, std::wstring& interfacePath,
                              ULONG& waveDeviceId)
{
    description.clear();
    module.clear();
    interfacePath.clear();
    waveDeviceId = 0;
    IKsPropertySet* rawSet = nullptr;
    HMODULE library = nullptr;
    if (FAILED(OpenDirectSoundPropertySet(&rawSet, &library)))
        return false;
    // The set goes before its module does.
    struct Opened {
        IKsPropertySet* set;
        HMODULE library;
        ~Opened()
        {
            set->Release();
            Device().freeDirectSound(library);
        }
    } opened = {rawSet, library};

    DescriptionRecord request;
    std::memset(&request, 0, sizeof request);
    request.DeviceId = deviceId;
    DescriptionRecord probe = request;
    ULONG returned = 0;
    // Only the size is used: the handler tells how much the record and its
    // strings need.
    opened.set->Get(kPropsetDirectSoundDevice, kDescriptionWProperty, nullptr, 0, &probe,
                    sizeof probe, &returned);
    if (returned == 0 || returned > kMaxDescriptionBytes)
        return false;
    const size_t bytes = returned < sizeof(DescriptionRecord) ? sizeof(DescriptionRecord) : returned;
    // One zeroed character more than asked: the strings behind the record end
    // in the buffer whatever the handler wrote.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[bytes + sizeof(wchar_t)]);
    if (!buffer)
        return false;
    std::memset(buffer.get(), 0, bytes + sizeof(wchar_t));
    std::memcpy(buffer.get(), &request, sizeof request);
    ULONG second = 0;
    opened.set->Get(kPropsetDirectSoundDevice, kDescriptionWProperty, nullptr, 0, buffer.get(),
                    static_cast<ULONG>(bytes), &second);

    DescriptionRecord answer;
    std::memcpy(&answer, buffer.get(), sizeof answer);
    const size_t span = bytes + sizeof(wchar_t);
    waveDeviceId = answer.WaveDeviceId;
    description = StringOf(answer.Description, buffer.get(), span);
    module = StringOf(answer.Module, buffer.get(), span);
    interfacePath = StringOf(answer.Interface, buffer.get(), span);
    return true;
}
