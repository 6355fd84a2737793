#pragma once
// Every array the program allocates with new[] (the KS layer's answer
// buffers, detail buffers and connection requests among them) ends exactly
// where a PAGE_NOACCESS page begins. A read or write past the end faults at
// once; the fault handler counts it, opens the page and lets the code go on,
// so one fuzz case can show every such access. Any other access violation is
// a crash: it is reported and ends the process.
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ksfuzz {

struct GuardFault {
    bool write = false;
    SIZE_T beyond = 0;       // bytes past the array's end
    SIZE_T arrayBytes = 0;   // the array's size
    const void* code = nullptr;  // the faulting instruction
};

// Installs the fault handler (once per process).
void InstallGuardHandler();

// Faults past an array since the last call, and the first of them.
uint32_t TakeGuardFaults(GuardFault* first);

// Called from the handler on a crash, before the process ends: prints what
// the program was doing.
using CrashReporter = void (*)(const EXCEPTION_RECORD* record);
void SetCrashReporter(CrashReporter reporter);

// The array bytes handed out and not yet freed (a leak check for one case).
SIZE_T LiveArrayBytes();

}  // namespace ksfuzz
