// Load and unload, over and over, as hosts do while they scan drivers: the
// registered DLL through COM (CoCreateInstance, init, Release,
// CoFreeUnusedLibraries, and the DLL must really be gone each round), and the
// test's own DLLs through LoadLibrary/FreeLibrary. TLS slots, handles and
// heap must stay flat. CTest runs 1000 cycles a case; `./run soak` runs
// `--cycles 10000`.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "asio/asio.h"
#include "base/guids.h"
#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;

namespace {

int g_cycles = 1000;

// Rounds before the first sample: Wine fills caches of its own on first use.
constexpr int kWarmUpCycles = 20;
// A DLL that nothing mends runs the host out of TLS slots after about a
// thousand loads: it gets a short run.
constexpr int kLeakingCycles = 100;
// Wine's heaps may move by a few blocks of their own between samples; the
// leaks this exists for cost 20 bytes and more per cycle, 20 KB per 1000.
constexpr long long kHeapSlackBytes = 8 * 1024;
// Windows gives a process 64 + 1024 TLS slots.
constexpr int kTlsSlots = 1088;

struct Counts {
    int tlsSlotsUsed;
    int handles;
    long long heapBytes;       // busy blocks of every heap of the process
    long long committedBytes;  // committed private memory
};

int FreeTlsSlots()
{
    static DWORD taken[kTlsSlots];
    int count = 0;
    while (count < kTlsSlots) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES)
            break;
        taken[count++] = slot;
    }
    for (int i = 0; i < count; ++i)
        TlsFree(taken[i]);
    return count;
}

// Wine's GetProcessHandleCount answers 0: count the handle values that name
// an object instead (Wine hands out the lowest free value).
int OpenHandles()
{
    constexpr int kMissesToEnd = 4096;
    int count = 0;
    int misses = 0;
    for (ULONG_PTR value = 4; misses < kMissesToEnd; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            misses = 0;
        } else {
            ++misses;
        }
    }
    return count;
}

long long HeapBytes()
{
    constexpr DWORD kMaxHeaps = 256;
    HANDLE heaps[kMaxHeaps];
    DWORD count = GetProcessHeaps(kMaxHeaps, heaps);
    if (count > kMaxHeaps)
        count = kMaxHeaps;
    long long bytes = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
                bytes += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

long long CommittedBytes()
{
    long long bytes = 0;
    const BYTE* at = nullptr;
    MEMORY_BASIC_INFORMATION region = {};
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            bytes += static_cast<long long>(region.RegionSize);
        const BYTE* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return bytes;
}

Counts Sample()
{
    return {kTlsSlots - FreeTlsSlots(), OpenHandles(), HeapBytes(), CommittedBytes()};
}

void Print(const char* what, int cycles, const Counts& before, const Counts& after)
{
    std::printf("load cycles: %d, TLS slots %d -> %d, handles %d -> %d, heap bytes %lld -> %lld, "
                "committed bytes %lld -> %lld (%s)\n",
                cycles, before.tlsSlotsUsed, after.tlsSlotsUsed, before.handles, after.handles,
                before.heapBytes, after.heapBytes, before.committedBytes, after.committedBytes,
                what);
    std::fflush(stdout);
}

// One round of a DLL through LoadLibrary: loaded, its export found (and, for
// the test's stand-in, called: it answers the length of its two strings),
// freed, gone.
::testing::AssertionResult LibraryCycle(const std::wstring& path, const char* exportName)
{
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr)
        return ::testing::AssertionFailure() << "LoadLibrary failed: " << GetLastError();
    FARPROC found = GetProcAddress(module, exportName);
    int answer = found != nullptr ? 1 : 0;
    if (found != nullptr && std::string(exportName) == "CycleStandinTouch")
        answer = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(found))();
    FreeLibrary(module);
    if (answer == 0)
        return ::testing::AssertionFailure() << "the DLL's " << exportName << " did not answer";
    if (GetModuleHandleW(path.c_str()) != nullptr)
        return ::testing::AssertionFailure() << "the DLL stayed loaded";
    return ::testing::AssertionSuccess();
}

// Asks COM to free unused libraries as hosts do, until the DLL is gone (Wine
// may put an unload off to a later call).
bool FreedByCom(const std::wstring& path)
{
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0)
            CoFreeUnusedLibrariesEx(0, 0);
        else
            CoFreeUnusedLibraries();
        if (GetModuleHandleW(path.c_str()) == nullptr)
            return true;
        if (round > 0)
            Sleep(1);
    }
    return false;
}

// One round of the registered driver as a scanning host drives it.
::testing::AssertionResult ComCycle(const std::wstring& path)
{
    void* driver = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER,
                                        CLSID_HolbrixASIO, &driver);
    if (FAILED(hr) || driver == nullptr)
        return ::testing::AssertionFailure() << "CoCreateInstance answered 0x" << std::hex << hr;
    const HMODULE module = GetModuleHandleW(path.c_str());
    if (module == nullptr)
        return ::testing::AssertionFailure() << "the created driver is not the registered copy";
    // Wine has neither the Kernel Streaming device nor (without a stand-in
    // dsound.dll) a WASAPI endpoint that names it: init finds nothing.
    IASIO* asio = static_cast<IASIO*>(driver);
    const ASIOBool found = asio->init(nullptr);
    const ULONG left = static_cast<IUnknown*>(driver)->Release();
    if (found != ASIOFalse)
        return ::testing::AssertionFailure() << "init found a device under Wine";
    if (left != 0)
        return ::testing::AssertionFailure() << "Release left " << left << " references";
    if (!FreedByCom(path))
        return ::testing::AssertionFailure() << "COM did not free the DLL";
    // The icon window's class goes with the DLL: left behind, it would keep a
    // window procedure that is no longer there.
    WNDCLASSW iconClass = {};
    if (GetClassInfoW(module, L"ASIO Holbrix", &iconClass))
        return ::testing::AssertionFailure() << "the icon window's class outlived the DLL";
    return ::testing::AssertionSuccess();
}

template <class Cycle>
::testing::AssertionResult Cycles(int count, Cycle&& cycle)
{
    for (int i = 0; i < count; ++i) {
        ::testing::AssertionResult result = cycle();
        if (!result)
            return result << " (cycle " << (i + 1) << ")";
    }
    return ::testing::AssertionSuccess();
}

// `warmUp` rounds first (what a first load sets up for good), then `count`
// rounds between two samples of the process's counts, which are printed.
template <class Cycle>
void MeasureCycles(const char* what, int warmUp, int count, Cycle&& cycle, Counts& before, Counts& after)
{
    ASSERT_TRUE(Cycles(warmUp, cycle));
    before = Sample();
    ASSERT_TRUE(Cycles(count, cycle));
    after = Sample();
    Print(what, count, before, after);
}

void ExpectFlat(const Counts& before, const Counts& after)
{
    EXPECT_EQ(before.tlsSlotsUsed, after.tlsSlotsUsed) << "TLS slots";
    EXPECT_EQ(before.handles, after.handles) << "handles";
    EXPECT_LE(after.heapBytes - before.heapBytes, kHeapSlackBytes) << "heap bytes";
}

class LoadCycles : public ::testing::Test {
protected:
    void SetUp() override { RemoveDriverKeys(); }
    void TearDown() override { RemoveDriverKeys(); }
    FreshAppData appData;
};

TEST_F(LoadCycles, TheTestsOwnDllsLeaveNothingBehind)
{
    const std::wstring folder = testenv::ProgramFolder() + L"\\";
    // Under its own name Wine would load its built-in dsound.dll instead.
    const testenv::TempFolder copies;
    const std::wstring dsound = copies.File(L"dsound_standin.dll");
    ASSERT_TRUE(testenv::CopyFileTo(folder + L"wine_wasapi\\dsound.dll", dsound));
    const struct {
        const char* what;
        std::wstring file;
        const char* exportName;
    } cases[] = {
        {"the test's stand-in DLL", folder + CYCLE_STANDIN_NAME, "CycleStandinTouch"},
        {"the stand-in dsound.dll", dsound, "DllCanUnloadNow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testenv::FileExists(c.file));
        Counts before = {}, after = {};
        ASSERT_NO_FATAL_FAILURE(MeasureCycles(c.what, kWarmUpCycles, g_cycles,
                                              [&] { return LibraryCycle(c.file, c.exportName); }, before, after));
        ExpectFlat(before, after);
    }
}

TEST_F(LoadCycles, TheRegisteredDriverThroughComLeavesNothingBehind)
{
    const struct {
        const char* what;
        const char* settings;  // null: no settings file
    } cases[] = {
        {"driver through COM, Kernel Streaming", nullptr},
        {"driver through COM, WASAPI", "[Config]\r\nAPIMode=1\r\n"},
    };
    const DriverCopy copy(L"LoadCycles.dll");
    ASSERT_EQ(0, testenv::RegSvr32(copy.Path()));
    const Apartment apartment;
    ASSERT_EQ(S_OK, apartment.Result());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring settings = appData.File(L"LoadCycles.ini");
        if (c.settings != nullptr)
            WriteSettingsFile(settings, c.settings);
        else
            DeleteFileW(settings.c_str());
        // The log is opened and closed by each load: start each case with none.
        DeleteFileW(appData.File(L"LoadCycles.log").c_str());
        Counts before = {}, after = {};
        ASSERT_NO_FATAL_FAILURE(MeasureCycles(c.what, kWarmUpCycles, g_cycles,
                                              [&] { return ComCycle(copy.Path()); }, before, after));
        ExpectFlat(before, after);
    }
}

// The same source linked as the run-time links by itself: the probes above
// must see what it leaves behind, or their flat figures would mean nothing.
TEST_F(LoadCycles, TheProbesSeeTheRunTimesLeakWhereNothingMendsIt)
{
    const std::wstring file = testenv::ProgramFolder() + L"\\" + CYCLE_STANDIN_PLAIN_NAME;
    ASSERT_TRUE(testenv::FileExists(file));
    Counts before = {}, after = {};
    ASSERT_NO_FATAL_FAILURE(MeasureCycles("the stand-in DLL, nothing mended", 0, kLeakingCycles,
                                          [&] { return LibraryCycle(file, "CycleStandinTouch"); }, before, after));
    // Each load keeps a TLS slot, a thread handle and an event, and the
    // exception pool (at least 18,944 bytes).
    EXPECT_LE(before.tlsSlotsUsed + kLeakingCycles, after.tlsSlotsUsed);
    EXPECT_LE(before.handles + 2 * kLeakingCycles, after.handles);
    EXPECT_LE(before.heapBytes + 18944LL * kLeakingCycles, after.heapBytes);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--cycles")
            g_cycles = std::atoi(argv[i + 1]);
    }
    if (g_cycles <= 0) {
        std::fprintf(stderr, "usage: com_load_cycles_test [--cycles N]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
