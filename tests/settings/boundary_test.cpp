// Nothing thrown inside the driver reaches the host: with each allocation in
// turn made to fail, the host's call returns its failure answer, and what it
// opened is closed again.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "dialog_fixture.h"
#include "settings/control_panel.h"

namespace {

// On this thread, the allocation after this many more throws (-1: none does).
thread_local long t_allocationsBeforeFailure = -1;

// Arms the failure for one call; Fired tells whether it was reached.
class FailingAllocation {
public:
    explicit FailingAllocation(long after) { t_allocationsBeforeFailure = after; }
    ~FailingAllocation() { t_allocationsBeforeFailure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static bool Fired() { return t_allocationsBeforeFailure == -2; }
};

}  // namespace

void* operator new(std::size_t size)
{
    if (t_allocationsBeforeFailure >= 0 && t_allocationsBeforeFailure-- == 0) {
        t_allocationsBeforeFailure = -2;
        throw std::bad_alloc();
    }
    void* block = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept
{
    if (block != nullptr)
        HeapFree(GetProcessHeap(), 0, block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using namespace dlgtest;

class Boundary : public DialogTest {};

constexpr long kMaxAllocations = 64;

TEST_F(Boundary, DriverVersionAnswersZeroWhenAnAllocationFails)
{
    long failures = 0;
    for (long n = 0; n < kMaxAllocations; ++n) {
        long version = -1;
        bool fired = false;
        {
            FailingAllocation failing(n);
            EXPECT_NO_THROW(version = driver->getDriverVersion()) << "allocation " << n;
            fired = FailingAllocation::Fired();
        }
        if (!fired) {
            EXPECT_EQ(0x0100000A, version);
            break;
        }
        EXPECT_EQ(0, version) << "allocation " << n;
        ++failures;
    }
    EXPECT_GT(failures, 0) << "reading the version allocates nothing: the test proves nothing";
}

TEST_F(Boundary, ControlPanelReturnsAndClosesItsDialogWhenAnAllocationFails)
{
    long failures = 0;
    for (long n = 0; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(n);
        ResetFile({L"DefSampleSize=256"});
        std::atomic<bool> fired{false};
        std::atomic<bool> threw{false};
        HostThread host([&]() -> INT_PTR {
            FailingAllocation failing(n);
            ASIOError result = ASE_OK;
            try {
                result = driver->controlPanel();
            } catch (...) {
                threw = true;
            }
            fired = FailingAllocation::Fired();
            return result;
        });
        if (host.WaitDone(3000)) {
            // Returned by itself: only a failure ends the call without the user.
            EXPECT_FALSE(threw) << "an exception reached the host";
            EXPECT_TRUE(fired) << "returned without showing the dialog";
            EXPECT_EQ(nullptr, FindSettingDialog()) << "a half-made dialog was left";
            EXPECT_EQ(ASE_OK, host.Result());
            ++failures;
            continue;
        }
        // Every allocation succeeded: the dialog shows, and it still works.
        EXPECT_FALSE(fired);
        const HWND dialog = WaitForSettingDialog();
        ASSERT_NE(nullptr, dialog);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
        ASSERT_TRUE(host.WaitDone());
        EXPECT_TRUE(Stored({{L"DefSampleSize", L"256"}, {L"APIMode", L"0"}, {L"WASAPIMode", L"1"}, {L"KSPackets", L"16"}}));
        break;
    }
    EXPECT_GT(failures, 0) << "opening the panel allocates nothing: the test proves nothing";
}

}  // namespace
