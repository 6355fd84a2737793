#pragma once
// Calls IASIO slots the way a host built with the common Windows compilers
// does: through the table, on 32-bit with the thiscall convention (this in
// ECX, arguments pushed right to left, the callee pops them).
#include <cstdint>
#include <vector>

struct VtableCallResult {
    uint32_t eax;
    int32_t stackDelta;  // ESP after the call minus ESP before the pushes; 0 when balanced
};

// args are 32-bit stack words (a double takes two, low word first).
VtableCallResult CallSlotThiscall(void* object, int slot, const std::vector<uint32_t>& args);
