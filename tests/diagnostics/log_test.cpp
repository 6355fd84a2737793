#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "test_env.h"

using testenv::ReadBytes;
using testenv::ReadUtf16;
using testenv::SplitLines;
using testenv::TempFolder;

namespace {

const std::wregex kLinePrefix(L"<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}> ");

std::vector<unsigned char> FileOfSize(size_t size)
{
    std::vector<unsigned char> bytes(size, 'a');
    bytes[0] = 0xFF;
    bytes[1] = 0xFE;
    return bytes;
}

}  // namespace

TEST(Log, NewFileStartsWithByteOrderMarkThenFirstLine)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"new.log");
    {
        CLog log;
        log.Open(path.c_str());
        EXPECT_TRUE(log.Write(L"first"));
    }
    const std::vector<unsigned char> bytes = ReadBytes(path);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    EXPECT_EQ('<', bytes[2]);
    EXPECT_EQ(0, bytes[3]);
    const std::wstring text = ReadUtf16(path);
    EXPECT_TRUE(std::regex_match(text, std::wregex(L"<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}> first\r\n")))
        << testenv::Narrow(text);
}

TEST(Log, PrefixIsTheLocalTime)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"time.log");
    SYSTEMTIME before;
    GetLocalTime(&before);
    {
        CLog log;
        log.Open(path.c_str());
        log.Write(L"x");
    }
    const std::wstring text = ReadUtf16(path);
    wchar_t year[32];
    wsprintfW(year, L"<%4d-%02d-", before.wYear, before.wMonth);
    EXPECT_EQ(0u, text.find(year)) << testenv::Narrow(text);
}

TEST(Log, SizeLimitIsCheckedWhenOpening)
{
    struct Case {
        size_t size;
        bool emptied;
    } cases[] = {{20479, false}, {20480, true}, {30000, true}, {100, false}};
    for (const Case& c : cases) {
        TempFolder folder;
        const std::wstring path = folder.File(L"limit.log");
        testenv::WriteBytes(path, FileOfSize(c.size));
        {
            CLog log;
            log.Open(path.c_str());
            log.Write(L"after");
        }
        const std::vector<unsigned char> bytes = ReadBytes(path);
        const size_t lineBytes = (22 + 5 + 2) * 2;  // prefix, "after", "\r\n"
        const size_t evenUp = c.size % 2 != 0 ? 5 : 0;  // see OddLengthLog below
        if (c.emptied) {
            EXPECT_EQ(2 + lineBytes, bytes.size()) << "size " << c.size;
        } else {
            ASSERT_EQ(c.size + evenUp + lineBytes, bytes.size()) << "size " << c.size;
            EXPECT_EQ('a', bytes[c.size - 1]) << "old content kept";
        }
        EXPECT_EQ(0xFF, bytes[0]);
        EXPECT_EQ(0xFE, bytes[1]);
    }
}

TEST(Log, EmptyTextWritesPrefixAndLineEndNullWritesNothing)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"empty.log");
    {
        CLog log;
        log.Open(path.c_str());
        EXPECT_TRUE(log.Write(L""));
        EXPECT_FALSE(log.Write(nullptr));
    }
    const std::vector<std::wstring> lines = SplitLines(ReadUtf16(path));
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], kLinePrefix)) << testenv::Narrow(lines[0]);
}

TEST(Log, WritesBeforeOpenOrAfterFailedOpenHaveNoEffect)
{
    TempFolder folder;
    CLog log;
    log.Write(L"nowhere");
    log.Open(folder.File(L"missing\\sub\\x.log").c_str());
    log.Write(L"nowhere either");
    EXPECT_FALSE(testenv::FileExists(folder.File(L"missing")));
}

TEST(Log, ReopenAppendsAtTheEnd)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"twice.log");
    {
        CLog log;
        log.Open(path.c_str());
        log.Write(L"one");
        log.Open(path.c_str());
        log.Write(L"two");
    }
    const std::vector<std::wstring> lines = SplitLines(ReadUtf16(path));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"> one"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"> two"));
}

namespace {

struct WriterArgs {
    CLog* log;
    const wchar_t* text;
    HANDLE go;
    int lines;
};

DWORD WINAPI Writer(void* param)
{
    WriterArgs* args = static_cast<WriterArgs*>(param);
    WaitForSingleObject(args->go, INFINITE);
    for (int i = 0; i < args->lines; ++i)
        args->log->Write(args->text);
    return 0;
}

}  // namespace

TEST(Log, TwoThreadsWriteWholeLines)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"threads.log");
    const std::wstring a(600, L'A');
    const std::wstring b(600, L'B');
    const int perThread = 40;
    {
        CLog log;
        log.Open(path.c_str());
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WriterArgs argsA{&log, a.c_str(), go, perThread};
        WriterArgs argsB{&log, b.c_str(), go, perThread};
        HANDLE threads[2] = {CreateThread(nullptr, 0, Writer, &argsA, 0, nullptr),
                             CreateThread(nullptr, 0, Writer, &argsB, 0, nullptr)};
        SetEvent(go);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
        CloseHandle(go);
    }
    const std::vector<std::wstring> lines = SplitLines(ReadUtf16(path));
    ASSERT_EQ(2u * perThread, lines.size());
    int countA = 0, countB = 0;
    for (const std::wstring& line : lines) {
        ASSERT_EQ(22u + 600u, line.size());
        const std::wstring body = line.substr(22);
        if (body == a)
            ++countA;
        else if (body == b)
            ++countB;
        else
            FAIL() << "interleaved line";
    }
    EXPECT_EQ(perThread, countA);
    EXPECT_EQ(perThread, countB);
}

TEST(Log, SizeLimitEmptiesOnlyALogThatNoOtherWriterHasOpen)
{
    // Another process's handle on the file, as another host's log holds it.
    struct Case {
        const char* what;
        DWORD otherAccess;  // 0: no other handle
        bool emptied;
    } cases[] = {
        {"alone", 0, true},
        {"beside a reader", GENERIC_READ, true},
        {"beside another writer", FILE_APPEND_DATA | FILE_READ_DATA, false},
    };
    const size_t oldSize = 30000;
    const size_t lineBytes = (22 + 5 + 2) * 2;  // prefix, "after", "\r\n"
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::wstring path = folder.File(L"shared.log");
        testenv::WriteBytes(path, FileOfSize(oldSize));
        HANDLE other = INVALID_HANDLE_VALUE;
        if (c.otherAccess != 0) {
            other = CreateFileW(path.c_str(), c.otherAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, other);
        }
        {
            CLog log;
            log.Open(path.c_str());
            EXPECT_TRUE(log.Write(L"after"));
        }
        if (other != INVALID_HANDLE_VALUE)
            CloseHandle(other);
        const std::vector<unsigned char> bytes = ReadBytes(path);
        ASSERT_EQ((c.emptied ? 2 : oldSize) + lineBytes, bytes.size());
        EXPECT_EQ(0xFF, bytes[0]);
        EXPECT_EQ(0xFE, bytes[1]);
        if (!c.emptied) {
            EXPECT_EQ('a', bytes[oldSize - 1]) << "the other writer's lines are kept";
            // Once the other writer has gone, the next opening empties the log.
            {
                CLog log;
                log.Open(path.c_str());
            }
            EXPECT_EQ(2u, ReadBytes(path).size());
        }
    }
}

TEST(Log, OddLengthLogGetsItsNewLinesAtAnEvenOffset)
{
    // Whether the stray byte is there at opening or comes while the log is open.
    struct Case {
        size_t size;
        bool beforeOpen;
    } cases[] = {{3, true}, {101, true}, {20479, true}, {4001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.beforeOpen ? "" : " while open"));
        TempFolder folder;
        const std::wstring path = folder.File(L"odd.log");
        std::vector<unsigned char> old = FileOfSize(c.size);
        {
            CLog log;
            if (c.beforeOpen) {
                testenv::WriteBytes(path, old);
                log.Open(path.c_str());
            } else {
                testenv::WriteBytes(path, std::vector<unsigned char>(old.begin(), old.end() - 1));
                log.Open(path.c_str());
                HANDLE other = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, other);
                DWORD written = 0;
                WriteFile(other, &old.back(), 1, &written, nullptr);
                CloseHandle(other);
            }
            EXPECT_TRUE(log.Write(L"after"));
            EXPECT_TRUE(log.Write(L"again"));
        }
        const std::vector<unsigned char> bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), c.size + 1);
        EXPECT_EQ(0u, bytes.size() % 2);
        EXPECT_TRUE(std::equal(old.begin(), old.end(), bytes.begin())) << "old content kept";
        EXPECT_EQ(0, bytes[c.size]) << "one zero byte evens the file up";
        std::wstring added;
        for (size_t i = c.size + 1; i + 1 < bytes.size(); i += 2)
            added += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
        EXPECT_TRUE(std::regex_match(added, std::wregex(L"\r\n<[-0-9: ]{19}> after\r\n"
                                                        L"<[-0-9: ]{19}> again\r\n")))
            << testenv::Narrow(added);
    }
}
