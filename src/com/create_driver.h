#pragma once
#include "com/unknown.h"

// One creator per API mode.
struct CreatorTableEntry {
    int apiMode;
    CreatorFunction create;
};

// Maps a stored API mode to the creator row it selects: 0 is Kernel
// Streaming and every other value WASAPI, as the setting dialog shows it.
int EffectiveApiMode(int storedMode);

// The factory table's creator: reads and logs "APIMode", then builds the
// driver object of that back end.
CUnknown* CreateDriver(IUnknown* outer, HRESULT* hr);
