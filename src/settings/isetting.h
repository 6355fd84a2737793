#pragma once
#include <windows.h>

// The driver object's own settings interface, used by the setting dialog.
struct ISetting : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDefSampleSize(int* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefSampleSize(int size) = 0;
    // "KSPackets": read with its range rule; written when 2 to 16 (else
    // E_INVALIDARG, nothing written).
    virtual HRESULT STDMETHODCALLTYPE GetKSPackets(int* packets) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKSPackets(int packets) = 0;
    // What getLatencies would answer on Kernel Streaming for that buffer size
    // and requests in flight, for the dialog to show.
    virtual HRESULT STDMETHODCALLTYPE GetKSLatencies(int bufferSize, int packets, long* input,
                                                     long* output) = 0;
};
