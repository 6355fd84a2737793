#include "diagnostics/critsect.h"
// CCritSect is header-only; this unit keeps the library's file group complete.
