#include "host/vtable_call.h"

#if defined(__i386__)

namespace {

struct CallFrame {
    void* object;
    void* function;
    const uint32_t* args;
    uint32_t count;
};

}  // namespace

VtableCallResult CallSlotThiscall(void* object, int slot, const std::vector<uint32_t>& args)
{
    CallFrame frame{object, (*static_cast<void***>(object))[slot], args.data(),
                    static_cast<uint32_t>(args.size())};
    uint32_t eax = 0;
    int32_t delta = 0;
    // The frame stays in EBX (preserved by the callee); EDI keeps the stack
    // pointer from before the pushes so the delta shows who popped what.
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "movl 12(%%ebx), %%edx\n\t"
        "movl 8(%%ebx), %%esi\n\t"
        "1:\n\t"
        "testl %%edx, %%edx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%esi,%%edx,4)\n\t"
        "decl %%edx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl 0(%%ebx), %%ecx\n\t"
        "call *4(%%ebx)\n\t"
        "movl %%esp, %%esi\n\t"
        "subl %%edi, %%esi\n\t"
        "movl %%edi, %%esp\n\t"
        : "=a"(eax), "=&S"(delta)
        : "b"(&frame)
        : "ecx", "edx", "edi", "memory", "cc");
    return VtableCallResult{eax, delta};
}

#endif
