// The handle holder: every open handle closed exactly once, never an empty one.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "base/handle.h"

namespace {

std::vector<HANDLE> g_closed;

// Records instead of closing, so that made-up values can stand for handles.
struct RecordingCloser {
    static HANDLE Empty() { return nullptr; }
    static void Close(HANDLE handle) { g_closed.push_back(handle); }
};
using CRecorded = CHandleOf<RecordingCloser>;

HANDLE Fake(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }

// Closed by the system's CloseHandle: a closed handle no longer has information.
bool IsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

}  // namespace

TEST(HandleHolder, ClosesWhatItHoldsOnceAndNothingElse)
{
    struct Case {
        const char* what;
        void (*use)();
        std::vector<HANDLE> closed;
    };
    const Case cases[] = {
        {"an open handle at destruction", [] { CRecorded held(Fake(0x40)); }, {Fake(0x40)}},
        {"a null handle", [] { CRecorded held(nullptr); }, {}},
        {"INVALID_HANDLE_VALUE", [] { CRecorded held(INVALID_HANDLE_VALUE); }, {}},
        {"nothing held", [] { CRecorded held; }, {}},
        {"Reset to another: the first at once, the second at destruction",
         [] {
             CRecorded held(Fake(0x40));
             held.Reset(Fake(0x44));
             g_closed.push_back(Fake(1));  // marks the moment Reset returned
         },
         {Fake(0x40), Fake(1), Fake(0x44)}},
        {"Reset to nothing, then destruction",
         [] {
             CRecorded held(Fake(0x40));
             held.Reset();
             held.Reset();
         },
         {Fake(0x40)}},
    };
    for (const Case& c : cases) {
        g_closed.clear();
        c.use();
        EXPECT_EQ(c.closed, g_closed) << c.what;
    }
}

TEST(HandleHolder, TellsOpenFromEmpty)
{
    struct Case {
        const char* what;
        HANDLE value;
        bool open;
    };
    const Case cases[] = {
        {"a handle", Fake(0x40), true},
        {"null", nullptr, false},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false},
    };
    for (const Case& c : cases) {
        CRecorded held(c.value);
        EXPECT_EQ(c.open, static_cast<bool>(held)) << c.what;
        EXPECT_EQ(c.value, held.Get()) << c.what;
        held.Reset();
        EXPECT_FALSE(held) << c.what;
        EXPECT_EQ(nullptr, held.Get()) << c.what;
    }
    g_closed.clear();
}

TEST(HandleHolder, CHandleClosesARealEvent)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    {
        CHandle held(event);
        EXPECT_TRUE(IsOpen(event));
    }
    EXPECT_FALSE(IsOpen(event));

    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    CHandle held(first);
    held.Reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    held.Reset();
    EXPECT_FALSE(IsOpen(second));
}
