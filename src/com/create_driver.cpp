#include "com/create_driver.h"

#include "diagnostics/log.h"
#include "ks_backend/grenlow_ks.h"
#include "settings/setting.h"

namespace {

// A back end fills in its creator as it arrives; an empty row never creates.
const CreatorTableEntry kCreators[] = {
    {API_MODE_KS, CreateGrenlowKS},
    {API_MODE_WASAPI, nullptr},
};

}  // namespace

CUnknown* CreateDriver(IUnknown* outer, HRESULT* hr)
{
    const int storedMode = ReadSetting(kKeyAPIMode, kDefaultAPIMode);
    LogLine(L"APIMode = %d", storedMode);

    const int mode = ApiModeOf(storedMode);
    for (const CreatorTableEntry& row : kCreators) {
        if (row.apiMode == mode && row.create != nullptr)
            return row.create(outer, hr);
    }
    if (hr != nullptr)
        *hr = CLASS_E_CLASSNOTAVAILABLE;
    return nullptr;
}
