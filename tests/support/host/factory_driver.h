#pragma once
// A driver object made as COM makes one for a host: the class factory's
// CreateInstance, running the creator of the API mode the settings file
// holds. For programs that link the COM library (holbrix_com).
#include <windows.h>

#include "asio/asio.h"
#include "base/guids.h"
#include "com/class_factory.h"
#include "com/create_driver.h"

// The object's IASIO face with one reference, or null; hr (when given) gets
// what CreateInstance answered.
inline IASIO* CreateThroughFactory(HRESULT* hr = nullptr)
{
    const FactoryTemplate entry = {&CLSID_HolbrixASIO, CreateDriver};
    CClassFactory* factory = new CClassFactory(&entry);
    factory->AddRef();
    void* out = nullptr;
    const HRESULT answer = factory->CreateInstance(nullptr, CLSID_HolbrixASIO, &out);
    factory->Release();
    if (hr != nullptr)
        *hr = answer;
    return static_cast<IASIO*>(out);
}
