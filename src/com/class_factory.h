#pragma once
#include <windows.h>

#include "base/unknown.h"

// One entry of the factory table: a class id and its creator.
struct FactoryTemplate {
    const CLSID* clsid;
    CreatorFunction create;
};

extern const FactoryTemplate g_factoryTemplates[];
extern const int g_factoryTemplateCount;

// A live factory is a live object of the server (CBaseObject): a host may
// hold one without LockServer, and DllCanUnloadNow must keep the DLL for it.
class CClassFactory : public IClassFactory, private CBaseObject {
public:
    explicit CClassFactory(const FactoryTemplate* entry);
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const FactoryTemplate* m_pTemplate;
    volatile LONG m_cRef;
};
