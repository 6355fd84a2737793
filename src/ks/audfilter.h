#pragma once
// Audio filters: pin enumeration that admits only audio-capable pins, and the
// render and capture forms that open the one pin taking a wave format.
#include <windows.h>

#include <mmreg.h>

#include <memory>

#include "ks/filter.h"

class CKsAudPin;

class CKsAudFilter : public CKsFilter {
public:
    CKsAudFilter(const wchar_t* pszName, HRESULT* phr);

    HRESULT BuildPinList() override;
};

class CKsAudRenFilter : public CKsAudFilter {
public:
    CKsAudRenFilter(const wchar_t* pszName, HRESULT* phr);

    // The render-sink pin that took the format and was instantiated, taken
    // out of the filter; null when none could be opened.
    std::unique_ptr<CKsAudPin> OpenRenderPin(const WAVEFORMATEX* pwfx);
};

class CKsAudCapFilter : public CKsAudFilter {
public:
    CKsAudCapFilter(const wchar_t* pszName, HRESULT* phr);

    // The capture-sink pin that took the format and was instantiated; it stays
    // the filter's. Null when none could be opened.
    CKsAudPin* OpenCapturePin(const WAVEFORMATEX* pwfx);
};
