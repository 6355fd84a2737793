#include "fuzz/guarded_heap.h"

#include <cstdlib>
#include <new>

namespace ksfuzz {

namespace {

constexpr SIZE_T kPage = 4096;
constexpr uint32_t kSlotMagic = 0x47554152;   // "RAUG"
constexpr uint32_t kArrayMagic = 0x59415241;  // "ARAY"
// Freed slots of up to this many pages wait for the next array of their size:
// fresh mappings per array would cost more than the case itself.
constexpr SIZE_T kPooledPages = 32;

// The first bytes of a mapping: its pages (the guard page follows them).
struct Slot {
    uint32_t magic;
    uint32_t opened;  // the guard page was opened after a fault
    SIZE_T pages;
    SIZE_T bytes;  // of the array it holds
    Slot* next;  // in the pool
};

// Just before each array.
struct ArrayHead {
    uint32_t magic;
    uint32_t bytes;
    Slot* slot;
};

constexpr SIZE_T kHeadRoom = sizeof(Slot) + sizeof(ArrayHead) + 16;

SRWLOCK g_lock = SRWLOCK_INIT;
Slot* g_pool[kPooledPages + 1] = {};
SIZE_T g_live = 0;
volatile LONG g_faults = 0;
GuardFault g_first;
CrashReporter g_reporter = nullptr;
PVOID g_handler = nullptr;

BYTE* GuardOf(Slot* slot)
{
    return reinterpret_cast<BYTE*>(slot) + slot->pages * kPage;
}

Slot* NewSlot(SIZE_T pages)
{
    BYTE* base = static_cast<BYTE*>(
        VirtualAlloc(nullptr, (pages + 1) * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr)
        return nullptr;
    DWORD old = 0;
    if (!VirtualProtect(base + pages * kPage, kPage, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    Slot* slot = reinterpret_cast<Slot*>(base);
    slot->magic = kSlotMagic;
    slot->opened = 0;
    slot->pages = pages;
    slot->next = nullptr;
    return slot;
}

void* Allocate(SIZE_T bytes)
{
    if (bytes > 0x7FFFFFFF - kHeadRoom)
        return nullptr;
    const SIZE_T pages = (bytes + kHeadRoom + kPage - 1) / kPage;
    Slot* slot = nullptr;
    AcquireSRWLockExclusive(&g_lock);
    if (pages <= kPooledPages && g_pool[pages] != nullptr) {
        slot = g_pool[pages];
        g_pool[pages] = slot->next;
    }
    g_live += bytes;
    ReleaseSRWLockExclusive(&g_lock);
    if (slot == nullptr)
        slot = NewSlot(pages);
    if (slot == nullptr) {
        AcquireSRWLockExclusive(&g_lock);
        g_live -= bytes;
        ReleaseSRWLockExclusive(&g_lock);
        return nullptr;
    }
    slot->bytes = bytes;
    BYTE* data = GuardOf(slot) - bytes;
    ArrayHead* head = reinterpret_cast<ArrayHead*>(data) - 1;
    head->magic = kArrayMagic;
    head->bytes = static_cast<uint32_t>(bytes);
    head->slot = slot;
    return data;
}

void Release(void* p)
{
    if (p == nullptr)
        return;
    ArrayHead* head = static_cast<ArrayHead*>(p) - 1;
    if (head->magic != kArrayMagic) {
        // Not one of ours: a heap corruption or a delete[] of a scalar.
        RaiseException(STATUS_HEAP_CORRUPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        return;
    }
    head->magic = 0;
    Slot* slot = head->slot;
    const SIZE_T bytes = head->bytes;
    if (slot->opened != 0) {
        DWORD old = 0;
        VirtualProtect(GuardOf(slot), kPage, PAGE_NOACCESS, &old);
        slot->opened = 0;
    }
    AcquireSRWLockExclusive(&g_lock);
    g_live -= bytes;
    if (slot->pages <= kPooledPages) {
        slot->next = g_pool[slot->pages];
        g_pool[slot->pages] = slot;
        slot = nullptr;
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (slot != nullptr)
        VirtualFree(slot, 0, MEM_RELEASE);
}

// The slot whose guard page holds `address`, or null.
Slot* SlotGuarding(const void* address)
{
    MEMORY_BASIC_INFORMATION at = {};
    if (VirtualQuery(address, &at, sizeof(at)) == 0 || at.AllocationBase == nullptr ||
        at.Protect != PAGE_NOACCESS)
        return nullptr;
    MEMORY_BASIC_INFORMATION base = {};
    if (VirtualQuery(at.AllocationBase, &base, sizeof(base)) == 0 ||
        base.Protect != PAGE_READWRITE)
        return nullptr;
    Slot* slot = static_cast<Slot*>(at.AllocationBase);
    if (slot->magic != kSlotMagic)
        return nullptr;
    const BYTE* guard = GuardOf(slot);
    const BYTE* a = static_cast<const BYTE*>(address);
    return a >= guard && a < guard + kPage ? slot : nullptr;
}

LONG CALLBACK OnFault(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    const DWORD code = record->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const void* address = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
        if (Slot* slot = SlotGuarding(address)) {
            if (InterlockedIncrement(&g_faults) == 1) {
                g_first.write = record->ExceptionInformation[0] == 1;
                g_first.beyond = static_cast<const BYTE*>(address) - GuardOf(slot);
                g_first.arrayBytes = slot->bytes;
                g_first.code = record->ExceptionAddress;
            }
            DWORD old = 0;
            VirtualProtect(GuardOf(slot), kPage, PAGE_READWRITE, &old);
            slot->opened = 1;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    const bool crash = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
                       code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                       code == EXCEPTION_INT_DIVIDE_BY_ZERO || code == EXCEPTION_PRIV_INSTRUCTION ||
                       code == EXCEPTION_DATATYPE_MISALIGNMENT ||
                       code == static_cast<DWORD>(STATUS_HEAP_CORRUPTION);
    if (!crash)
        return EXCEPTION_CONTINUE_SEARCH;
    if (g_reporter != nullptr)
        g_reporter(record);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallGuardHandler()
{
    if (g_handler == nullptr)
        g_handler = AddVectoredExceptionHandler(1, OnFault);
}

uint32_t TakeGuardFaults(GuardFault* first)
{
    const LONG n = InterlockedExchange(&g_faults, 0);
    if (first != nullptr)
        *first = g_first;
    return static_cast<uint32_t>(n);
}

void SetCrashReporter(CrashReporter reporter)
{
    g_reporter = reporter;
}

SIZE_T LiveArrayBytes()
{
    AcquireSRWLockShared(&g_lock);
    const SIZE_T live = g_live;
    ReleaseSRWLockShared(&g_lock);
    return live;
}

}  // namespace ksfuzz

// The array forms only: the KS layer reads its answers out of byte arrays.
void* operator new[](std::size_t bytes)
{
    void* p = ksfuzz::Allocate(bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    return ksfuzz::Allocate(bytes);
}

void operator delete[](void* p) noexcept
{
    ksfuzz::Release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    ksfuzz::Release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    ksfuzz::Release(p);
}
