#include "base/unknown.h"

#include "base/module.h"

CBaseObject::CBaseObject() { InterlockedIncrement(&g_objectCount); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&g_objectCount); }

// Without an aggregate the non-delegating face is the controlling IUnknown:
// its first three slots have the IUnknown shape.
CUnknown::CUnknown(IUnknown* outer)
    : m_pUnkOuter(outer != nullptr
                      ? outer
                      : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))),
      m_cRef(0)
{
}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    const LONG count = InterlockedIncrement(&m_cRef);
    return count > 1 ? static_cast<ULONG>(count) : 1;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // Anything the destructor does cannot bring the count to 0 again.
        m_cRef = 1;
        OnFinalRelease();
        return 0;
    }
    return count > 1 ? static_cast<ULONG>(count) : 1;
}
