#include "com/class_factory.h"

#include <new>

#include "base/boundary.h"
#include "com/create_driver.h"
#include "core/notify_icon.h"
#include "base/guids.h"
#include "base/module.h"

const FactoryTemplate g_factoryTemplates[] = {
    {&CLSID_HolbrixASIO, CreateDriver},
};
const int g_factoryTemplateCount = sizeof g_factoryTemplates / sizeof g_factoryTemplates[0];

CClassFactory::CClassFactory(const FactoryTemplate* entry) : m_pTemplate(entry), m_cRef(0) {}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Hosts hand the factory between threads: the count changes interlocked.
ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // Aggregation only through IUnknown.
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown))
        return E_NOINTERFACE;

    // The creator allocates (and reads the settings file): whatever it
    // throws ends here as a failed creation.
    return Guarded<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        CUnknown* object = m_pTemplate->create(outer, &hr);
        if (object == nullptr)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
        object->NonDelegatingAddRef();
        hr = object->NonDelegatingQueryInterface(iid, out);
        object->NonDelegatingRelease();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    if (lock)
        InterlockedIncrement(&g_serverLockCount);
    else
        InterlockedDecrement(&g_serverLockCount);
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    // A caller may use *out without checking the result: null on every failure.
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    return Guarded<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory))
            return E_NOINTERFACE;
        for (int i = 0; i < g_factoryTemplateCount; ++i) {
            if (!IsEqualCLSID(clsid, *g_factoryTemplates[i].clsid))
                continue;
            CClassFactory* factory = new (std::nothrow) CClassFactory(&g_factoryTemplates[i]);
            if (factory == nullptr)
                return E_OUTOFMEMORY;
            *out = factory;
            factory->AddRef();
            return S_OK;
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    });
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return Guarded<HRESULT>(S_FALSE, [] {
        return (g_serverLockCount > 0 || g_objectCount != 0 || LiveIconWindows() != 0) ? S_FALSE
                                                                                        : S_OK;
    });
}
