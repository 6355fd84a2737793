#pragma once
// The list of one direction's KS audio filters present in the system.
#include <windows.h>

#include <memory>
#include <vector>

#include "ks/filter.h"

// More KS audio interfaces than any system lists: a scan looks at no more.
constexpr ULONG kMaxDeviceInterfaces = 1024;

class CKsEnumFilters {
public:
    CKsEnumFilters() = default;
    virtual ~CKsEnumFilters();
    CKsEnumFilters(const CKsEnumFilters&) = delete;
    CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

    virtual HRESULT ReleaseFilters();

    // Rebuilds the list: every present interface of class aguidCategories[0]
    // that also has an active alias in each further class, opened as a filter
    // of the given kind with its pins enumerated.
    HRESULT ScanFilters(ULONG filterKind, const GUID* aguidCategories, ULONG cCategories);

    std::vector<std::unique_ptr<CKsFilter>> m_listFilters;  // owned, in scan order
};
