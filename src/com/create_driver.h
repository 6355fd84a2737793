#pragma once
#include "base/unknown.h"

// One creator per API mode.
struct CreatorTableEntry {
    int apiMode;
    CreatorFunction create;
};

// The factory table's creator: reads and logs "APIMode", then builds the
// driver object of that back end.
CUnknown* CreateDriver(IUnknown* outer, HRESULT* hr);
