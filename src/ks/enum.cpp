#include "ks/enum.h"

#include <new>

#include "diagnostics/ks_trace.h"
#include "ks/audfilter.h"
#include "ks/list.h"
#include "ks/records.h"
#include "platform/device_calls.h"
#include "platform/device_handle.h"

namespace {

std::unique_ptr<CKsFilter> CreateFilter(ULONG filterKind, const wchar_t* path, HRESULT* hr)
{
    switch (filterKind) {
    case KS_FILTER_RENDER:
        return std::unique_ptr<CKsFilter>(new (std::nothrow) CKsAudRenFilter(path, hr));
    case KS_FILTER_CAPTURE:
        return std::unique_ptr<CKsFilter>(new (std::nothrow) CKsAudCapFilter(path, hr));
    default:
        return std::unique_ptr<CKsFilter>(new (std::nothrow) CKsFilter(path, hr));
    }
}

// Is the interface also present, and active, in every further class?
bool HasActiveAliases(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, const GUID* categories,
                      ULONG count)
{
    for (ULONG i = 1; i < count; ++i) {
        SP_DEVICE_INTERFACE_DATA alias = {};
        alias.cbSize = sizeof(alias);
        alias.Reserved = 0;
        if (!Device().getDeviceInterfaceAlias(set, data, &categories[i], &alias)) {
            KsTrace(KSTRACE_NOTE, L"Failed to get requested DeviceInterfaceAlias");
            return false;
        }
        if (alias.Flags == 0 || (alias.Flags & SPINT_REMOVED) != 0) {
            KsTrace(KSTRACE_NOTE, L"DeviceInterfaceAlias disabled.");
            return false;
        }
    }
    return true;
}

}  // namespace

CKsEnumFilters::~CKsEnumFilters()
{
    ReleaseFilters();
}

HRESULT CKsEnumFilters::ReleaseFilters()
{
    while (!m_listFilters.empty())
        m_listFilters.erase(m_listFilters.begin());  // in list order
    return S_OK;
}

HRESULT CKsEnumFilters::ScanFilters(ULONG filterKind, const GUID* aguidCategories,
                                    ULONG cCategories)
{
    HRESULT hr = ReleaseFilters();
    if (aguidCategories == nullptr || cCategories == 0 ||
        IsEqualGUID(aguidCategories[0], GUID_NULL))
        return m_listFilters.empty() && SUCCEEDED(hr) ? E_FAIL : hr;

    // Destroyed when the scan ends, if it is usable at all.
    const CDeviceInfoSet owned(Device().getClassDevs(&aguidCategories[0], nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    const HDEVINFO set = owned.Get();
    const bool usable = static_cast<bool>(owned);
    if (!usable) {
        KsTrace(KSTRACE_NOTHING_FOUND, L"No devices found");
        hr = E_FAIL;
    }
    for (DWORD index = 0; usable; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        data.Reserved = 0;
        if (!Device().enumDeviceInterfaces(set, nullptr, &aguidCategories[0], index, &data))
            break;
        if (index == kMaxDeviceInterfaces) {
            KsTrace(KSTRACE_FAILURE, L"More than %lu device interfaces: the rest are not looked at",
                    kMaxDeviceInterfaces);
            break;
        }

        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kInterfaceDetailBytes]());
        if (!buffer) {
            KsTrace(KSTRACE_NOTHING_FOUND,
                    L"Failed to allocate SP_DEVICE_INTERFACE_DETAIL_DATA structure");
            hr = E_OUTOFMEMORY;
            break;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        device.Reserved = 0;
        if (!Device().getDeviceInterfaceDetail(set, &data, detail, kInterfaceDetailBytes, nullptr,
                                               &device))
            continue;  // a path that does not fit, or an interface gone meanwhile
        // The path ends inside the buffer even if the answer was not terminated.
        buffer[kInterfaceDetailBytes - 2] = 0;
        buffer[kInterfaceDetailBytes - 1] = 0;
        if (!HasActiveAliases(set, &data, aguidCategories, cCategories))
            continue;

        HRESULT created = S_OK;
        std::unique_ptr<CKsFilter> filter = CreateFilter(filterKind, detail->DevicePath, &created);
        if (!filter) {
            KsTrace(KSTRACE_FAILURE, L"Failed to create filter for %s", detail->DevicePath);
            continue;
        }
        if (FAILED(created) || FAILED(filter->Instantiate()) || FAILED(filter->BuildPinList()) ||
            !AppendEntry(m_listFilters, std::move(filter))) {
            filter.reset();
            KsTrace(KSTRACE_FAILURE, L"Failed to create filter for %s", detail->DevicePath);
        }
    }
    if (SUCCEEDED(hr) && m_listFilters.empty())
        hr = E_FAIL;
    return hr;
}
