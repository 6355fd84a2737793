// What the common part gives a back end beyond the frame exchange: events of
// its own making, and threads that may fail
// to start without leaving stop or the destructor waiting.
#include <gtest/gtest.h>

#include <vector>

#include "test_backend.h"
#include "driver_inspector.h"

namespace {

// Releases the test's one reference at scope end.
struct Held {
    explicit Held(CTestDriver* d) : driver(d) { driver->NonDelegatingAddRef(); }
    ~Held() { driver->NonDelegatingRelease(); }
    CTestDriver* driver;
};

bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

TEST(CommonHooks, BackEndEventsComeOnlyFromCreateEventsEx)
{
    Held held(new CTestDriver(BackendForm::WasapiExclusive, nullptr,
                              CGrenlowDriver::EventCreation::BackEnd));
    CTestDriver& d = *held.driver;
    EXPECT_FALSE(d.StopEvent());
    EXPECT_FALSE(d.CaptureEvent());
    EXPECT_FALSE(d.RenderEvent());

    ASSERT_TRUE(d.CreateEventsEx());
    ASSERT_TRUE(d.StopEvent() && d.CaptureEvent() && d.RenderEvent());
    // Each field is an event of its own, told apart by what it does: stop is
    // manual-reset, the data events auto-reset; none starts signalled, and
    // setting one leaves the other two alone.
    const struct {
        const char* what;
        HANDLE event;
        bool manualReset;
    } cases[] = {{"stop", d.StopEvent(), true},
                 {"capture", d.CaptureEvent(), false},
                 {"render", d.RenderEvent(), false}};
    for (const auto& c : cases)
        EXPECT_FALSE(IsSignalled(c.event)) << c.what;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetEvent(c.event));
        for (const auto& other : cases) {
            if (&other != &c) {
                EXPECT_FALSE(IsSignalled(other.event)) << other.what << " is the same event";
            }
        }
        EXPECT_TRUE(IsSignalled(c.event));
        EXPECT_EQ(c.manualReset, IsSignalled(c.event));
        ResetEvent(c.event);
    }
}

TEST(CommonHooks, CommonEventsAreMadeByTheBase)
{
    Held held(new CTestDriver(BackendForm::KernelStreaming));
    EXPECT_TRUE(held.driver->StopEvent() && held.driver->CaptureEvent() && held.driver->RenderEvent());
}

TEST(CommonHooks, AThreadThatCannotBeCreatedLeavesStopAndTheDestructorFree)
{
    CTestDriver* driver = new CTestDriver(BackendForm::WasapiExclusive);
    driver->NonDelegatingAddRef();
    driver->failThreadCreation = true;
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_FALSE(CDriverInspector::HasRenderThread(*driver));
    EXPECT_EQ(ASE_OK, driver->stop());  // returns: nothing to wait for
    driver->failThreadCreation = false;
    EXPECT_EQ(ASE_OK, driver->start());
    EXPECT_TRUE(CDriverInspector::HasRenderThread(*driver));
    EXPECT_EQ(0u, driver->NonDelegatingRelease());  // ends the running thread first
}
