#pragma once
// Audio pins: a pin that keeps its audio data ranges, can tell whether it
// admits a wave format, and writes that format into its connection request.
#include <windows.h>

#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <memory>
#include <vector>

#include "ks/pin.h"

class CKsAudFilter;

class CKsAudPin : public CKsPin {
public:
    CKsAudPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudPin() override;

    HRESULT CollectAudioRanges();
    bool AcceptsWaveFormat(const WAVEFORMATEX* pwfx) const;
    HRESULT ApplyWaveFormat(const WAVEFORMATEX* pwfx);

    std::vector<std::unique_ptr<KSDATARANGE_AUDIO>> m_listAudioRanges;
    CKsAudFilter* m_pAudFilter;  // not owned; the same object as m_pFilter
    std::unique_ptr<BYTE[]> m_pWaveFormat;  // copy of the last format applied
    ULONG m_cbWaveFormat = 0;
    KSDATAFORMAT* m_pksDataFormatWfx = nullptr;  // inside m_pksPinCreate
};

class CKsAudRenPin : public CKsAudPin {
public:
    CKsAudRenPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudRenPin() override;
};

class CKsAudCapPin : public CKsAudPin {
public:
    CKsAudCapPin(CKsAudFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudCapPin() override;
};
