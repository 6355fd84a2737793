// A stand-in dsound.dll for tests on Wine's own audio stack: Wine answers the
// DirectSound device description of every endpoint with the bare interface
// text "Interface", so no endpoint would ever carry the device identity. This
// one answers every device GUID with a device interface path that contains
// the identity (record first, strings behind it), and nothing else.
#include <windows.h>
#include <dsound.h>
#include <dsconf.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

#include "wasapi_backend/wasapi_ids.h"

namespace {

using Record = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;

std::atomic<long> g_objects{0};

class PropertySet : public IKsPropertySet {
public:
    PropertySet() { ++g_objects; }
    virtual ~PropertySet() { --g_objects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kIidKsPropertySet))
            return E_NOINTERFACE;
        *out = static_cast<IKsPropertySet*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_ref); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const long left = --m_ref;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID, ULONG, LPVOID data, ULONG size,
                                  ULONG* returned) override
    {
        if (returned != nullptr)
            *returned = 0;
        if (!IsEqualGUID(set, kPropsetDirectSoundDevice) || id != kDescriptionWProperty)
            return E_NOTIMPL;
        if (data == nullptr || size < sizeof(Record))
            return E_INVALIDARG;
        auto* record = static_cast<Record*>(data);
        wchar_t guid[40] = {};
        StringFromGUID2(record->DeviceId, guid, 40);
        wchar_t path[160];
        _snwprintf(path, 160, L"\\\\?\\usb#vid_%04x&pid_%04x&mi_00#wine%s#{6994ad04-93ef-11d0-a3cc-00a0c9223196}",
                   static_cast<unsigned>(HOLBRIX_USB_VENDOR_ID), static_cast<unsigned>(HOLBRIX_USB_PRODUCT_ID), guid);
        path[159] = L'\0';
        const wchar_t* strings[3] = {L"Holbrix (Wine endpoint)", L"winealsa.drv", path};
        ULONG needed = sizeof(Record);
        for (const wchar_t* t : strings)
            needed += static_cast<ULONG>((std::wcslen(t) + 1) * sizeof(wchar_t));
        if (returned != nullptr)
            *returned = needed;
        if (size < needed)
            return E_OUTOFMEMORY;
        record->Type = DIRECTSOUNDDEVICE_TYPE_WDM;
        record->WaveDeviceId = 0;
        BYTE* behind = static_cast<BYTE*>(data) + sizeof(Record);
        LPWSTR* members[3] = {&record->Description, &record->Module, &record->Interface};
        for (int k = 0; k < 3; ++k) {
            const size_t bytes = (std::wcslen(strings[k]) + 1) * sizeof(wchar_t);
            std::memcpy(behind, strings[k], bytes);
            *members[k] = reinterpret_cast<LPWSTR>(behind);
            behind += bytes;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID, ULONG, LPVOID, ULONG, LPVOID, ULONG) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    std::atomic<long> m_ref{1};
};

class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory))
            return E_NOINTERFACE;
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_ref); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const long left = --m_ref;
        if (left == 0) {
            --g_objects;
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        PropertySet* set = new (std::nothrow) PropertySet;
        if (set == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT hr = set->QueryInterface(iid, out);
        set->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    Factory() { ++g_objects; }
    virtual ~Factory() = default;

private:
    std::atomic<long> m_ref{1};
};

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kClsidDirectSoundPrivate))
        return CLASS_E_CLASSNOTAVAILABLE;
    Factory* factory = new (std::nothrow) Factory;
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
