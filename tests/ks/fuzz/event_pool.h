#pragma once
// The KS layer creates one event per property request. Under Wine each
// creation and close is a round trip to the Wine server (about 130 us here),
// which would make a million cases take hours. This program's own import
// entries of CreateEventW and CloseHandle are pointed at a pool of real
// auto-reset events: requests still wait on real events and completions
// still signal them, but nothing is created or destroyed per request.
#include <windows.h>

namespace ksfuzz {

// Patches this program's imports; false when they could not be found.
bool PoolKernelEvents();

// Pooled events handed out and not yet closed (a leak check for one case).
long OutstandingPooledEvents();

}  // namespace ksfuzz
