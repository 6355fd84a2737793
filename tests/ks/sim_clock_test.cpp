// The clock scaffold both faces of the simulated device run on, with a face
// of the test's own: real thread, real events, real waits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "device_sim/sim_clock.h"

namespace {

constexpr DWORD kWaitMs = 10000;  // only a broken clock ever reaches it
// How long the test watches for a step that must not come. A right clock
// never takes one, however slow the machine; one that steps on its own
// shows within it.
constexpr DWORD kQuietMs = 50;

// Counts its steps and tells each one; answers the wait it was given.
struct CountingFace {
    CountingFace() : stepped(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~CountingFace() { CloseHandle(stepped); }
    CountingFace(const CountingFace&) = delete;
    CountingFace& operator=(const CountingFace&) = delete;

    DWORD ClockStep()
    {
        ++steps;
        SetEvent(stepped);
        return answer;
    }
    bool Stepped() const { return WaitForSingleObject(stepped, kWaitMs) == WAIT_OBJECT_0; }
    bool Quiet() const { return WaitForSingleObject(stepped, kQuietMs) == WAIT_TIMEOUT; }

    HANDLE stepped;
    std::atomic<int> steps{0};
    std::atomic<DWORD> answer{INFINITE};
};

TEST(SimClock, FirstStepComesAfterTheFirstWaitEachWakeBringsOneMore)
{
    // The first wait: 0 (the WASAPI face's), or till woken.
    for (DWORD firstWait : {DWORD{0}, DWORD{INFINITE}}) {
        SCOPED_TRACE(firstWait);
        CountingFace face;
        devsim::SimClock clock(devsim::Clock::Fast);
        clock.Start(face, firstWait);
        int expected = 0;
        if (firstWait == 0) {
            ASSERT_TRUE(face.Stepped());
            expected = 1;
        }
        EXPECT_TRUE(face.Quiet());
        for (int wake = 0; wake < 3; ++wake) {
            clock.Wake();
            ASSERT_TRUE(face.Stepped());
            ++expected;
            // The step answered INFINITE: nothing but the next wake brings another.
            EXPECT_TRUE(face.Quiet());
            EXPECT_EQ(expected, face.steps.load());
        }
        clock.Stop();
        EXPECT_EQ(expected, face.steps.load());
    }
}

TEST(SimClock, AStepsAnswerIsTheWaitBeforeTheNext)
{
    CountingFace face;
    face.answer = 1;  // the WASAPI fast clock's: it looks again without being woken
    devsim::SimClock clock(devsim::Clock::Fast);
    clock.Start(face, 0);
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(face.Stepped());
    clock.Stop();
}

TEST(FastWait, CountsFromItsBeginningUntilEnded)
{
    devsim::FastWait wait;
    EXPECT_FALSE(wait.Begun());
    wait.Begin(5000);
    EXPECT_TRUE(wait.Begun());
    EXPECT_EQ(0u, wait.Waited(5000));
    EXPECT_EQ(devsim::kFastWaitMs, wait.Waited(5000 + devsim::kFastWaitMs));
    wait.Begin(7000);  // begun again: counts from there
    EXPECT_EQ(10u, wait.Waited(7010));
    wait.End();
    EXPECT_FALSE(wait.Begun());
}

struct Stream {
    bool render;
    char name;
    bool IsRender() const { return render; }
};

TEST(RenderFirst, RenderStreamsComeFirstEachSideInItsOwnOrder)
{
    struct Case {
        const char* given;  // upper case: render, lower case: capture
        const char* wanted;
    };
    const Case cases[] = {
        {"", ""},       {"a", "a"},         {"A", "A"},         {"aB", "Ba"},
        {"Ab", "Ab"},   {"abCD", "CDab"},   {"aBcD", "BDac"},   {"ABab", "ABab"},
        {"baDC", "DCba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::vector<Stream> streams;
        for (const char* p = c.given; *p != '\0'; ++p)
            streams.push_back({*p >= 'A' && *p <= 'Z', *p});
        std::vector<Stream*> order;
        for (Stream& s : streams)
            order.push_back(&s);
        devsim::RenderFirst(order);
        std::string got;
        for (const Stream* s : order)
            got.push_back(s->name);
        EXPECT_EQ(c.wanted, got);
    }
}

}  // namespace
