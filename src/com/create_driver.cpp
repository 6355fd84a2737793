#include "com/create_driver.h"

#include "diagnostics/log.h"
#include "ks_backend/grenlow_ks.h"
#include "settings/setting.h"
#include "wasapi_backend/grenlow_wasapi.h"

namespace {

// An empty row never creates.
const CreatorTableEntry kCreators[] = {
    {API_MODE_KS, CreateGrenlowKS},
    {API_MODE_WASAPI, CreateGrenlowWASAPI},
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
