#pragma once
#include <windows.h>

// The non-delegating IUnknown of an aggregatable object.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Stands for the object count that DllCanUnloadNow reads: every live object
// derived from it keeps the server loaded.
class CBaseObject {
public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

// COM base of the driver classes: reference count and controlling object.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    explicit CUnknown(IUnknown* outer);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* Owner() const { return m_pUnkOuter; }

protected:
    // The count reached 0: deletes the object (a class may defer that).
    virtual void OnFinalRelease() { delete this; }
    // The references held now (a snapshot: other threads may change it).
    LONG References() const { return m_cRef; }

private:
    IUnknown* m_pUnkOuter;  // the aggregate, or our own non-delegating face
    volatile LONG m_cRef;
};

// The signature of every creator in the factory table.
using CreatorFunction = CUnknown* (*)(IUnknown* outer, HRESULT* hr);
