#pragma once
#include <windows.h>

// The driver object's own settings interface, used by the setting dialog.
struct ISetting : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDefSampleSize(int* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefSampleSize(int size) = 0;
};
