// The worker command line: how the host builds it and how the worker reads
// values back out of it.
#include <gtest/gtest.h>

#include <string>

#include "group/CommandLine.h"
#include "group/WorkerLaunch.h"

namespace {

struct ValueCase {
    const wchar_t* line;
    const wchar_t* key;
    const wchar_t* expected;
};

TEST(CommandLineValue, ReadsAsTheWorkerDoes) {
    const wchar_t* hostLine =
        L"\"C:\\bin\\worker.exe\" app=\"Viewer\"  destipc=\"host_12\" sid=16777216 groupid=3";
    const ValueCase cases[] = {
        {hostLine, L"destipc=", L"host_12"},
        {hostLine, L"sid=", L"16777216"},
        {hostLine, L"groupid=", L"3"},
        {hostLine, L"app=", L"Viewer"},
        {hostLine, L"missing=", L""},
        // Only the blank ends a value: the quoted blank cuts it, keeping the quote.
        {L"x destipc=\"a b\" sid=1", L"destipc=", L"\"a"},
        // The first occurrence counts, also inside another item.
        {L"\"C:\\sid=5\\w.exe\" sid=16777216", L"sid=", L"5\\w.exe\""},
        {L"cfg=groupid=9 groupid=3", L"groupid=", L"9"},
        // Tabs belong to the value; keys are case-sensitive.
        {L"sid=12\tx y", L"sid=", L"12\tx"},
        {L"SID=5", L"sid=", L""},
        // Between the first and the last quote of the token.
        {L"k=\"a\"b\" z", L"k=", L"a\"b"},
        {L"k=ab\"", L"k=", L"ab\""},
        {L"k=\"\" z", L"k=", L""},
        {L"k= z", L"k=", L""},
        {L"k=", L"k=", L""},
        {L"", L"k=", L""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << std::string(c.key, c.key + wcslen(c.key))
                                        << " in line #" << (&c - cases));
        EXPECT_EQ(std::wstring(c.expected), wl::GetCommandLineValue(c.line, c.key));
    }
    EXPECT_EQ(L"", wl::GetCommandLineValue(hostLine, nullptr));
}

TEST(WorkerCommandLine, ShortAndLongFormByteForByte) {
    EXPECT_EQ(L"\"C:\\bin\\worker.exe\" app=\"Viewer\"  destipc=\"host_12\" sid=16777216 groupid=3",
              wl::BuildWorkerCommandLine(L"C:\\bin\\worker.exe", L"", L"Viewer", L"", L"host_12",
                                         16777216, 3));
    EXPECT_EQ(L"\"C:\\bin\\worker.exe\" /load plug.dll app=\"Viewer\" -a -b destipc=\"host_12\" "
              L"sid=16777216 groupid=0",
              wl::BuildWorkerCommandLine(L"C:\\bin\\worker.exe", L"plug.dll", L"Viewer", L"-a -b",
                                         L"host_12", 16777216, 0));
    // Nothing is quoted beyond the format: the configuration becomes items.
    EXPECT_EQ(L"\"w.exe\" app=\"\" sid=1 destipc=\"h_1\" sid=16777216 groupid=7",
              wl::BuildWorkerCommandLine(L"w.exe", L"", L"", L"sid=1", L"h_1", 16777216, 7));
}

// What a group may add: nothing changes a byte unless it asks.
TEST(WorkerCommandLine, AGroupsOwnTextAndTheChannelId) {
    struct Case {
        const wchar_t* load;
        const wchar_t* config;
        const wchar_t* group;
        int32_t channelID;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"", L"", L"", -1, L"\"w.exe\" app=\"A\"  destipc=\"h_1\" sid=16777216 groupid=7"},
        {L"", L"-a", L"", -1, L"\"w.exe\" app=\"A\" -a destipc=\"h_1\" sid=16777216 groupid=7"},
        {L"", L"", L"--g=1", -1,
         L"\"w.exe\" app=\"A\" --g=1 destipc=\"h_1\" sid=16777216 groupid=7"},
        {L"m.dll", L"-a", L"-g", 5,
         L"\"w.exe\" /load m.dll app=\"A\" -a -g destipc=\"h_1\" sid=16777216 groupid=7 "
         L"channelid=5"},
        {L"", L"", L"", 0,
         L"\"w.exe\" app=\"A\"  destipc=\"h_1\" sid=16777216 groupid=7 channelid=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        const std::wstring line = wl::BuildWorkerCommandLine(
            L"w.exe", c.load, L"A", c.config, c.group, L"h_1", 16777216, 7, c.channelID);
        EXPECT_EQ(std::wstring(c.expected), line);
        if (c.group[0] == L'\0' && c.channelID < 0) {
            EXPECT_EQ(line, wl::BuildWorkerCommandLine(L"w.exe", c.load, L"A", c.config, L"h_1",
                                                       16777216, 7));
        }
        // The worker's own reading of its values is unchanged.
        EXPECT_EQ(L"7", wl::GetCommandLineValue(line, L"groupid="));
        EXPECT_EQ(L"h_1", wl::GetCommandLineValue(line, L"destipc="));
    }
}

TEST(WorkerCommandLine, RoundTripsThroughTheWorkersReading) {
    const std::wstring line = wl::BuildWorkerCommandLine(
        L"C:\\Program Files\\App\\worker.exe", L"mod.dll", L"My App", L"--x=1", L"host_4711",
        16777216, 12);
    EXPECT_EQ(L"host_4711", wl::GetCommandLineValue(line, L"destipc="));
    EXPECT_EQ(L"16777216", wl::GetCommandLineValue(line, L"sid="));
    EXPECT_EQ(L"12", wl::GetCommandLineValue(line, L"groupid="));
}

TEST(WorkerCommandLine, LongLinesAreCutAt1559Characters) {
    const std::wstring tail = L"\" app=\"\"  destipc=\"h\" sid=16777216 groupid=5";
    // 1 + path + tail: exactly at the limit, and one character past it.
    const std::wstring fits(wl::kMaxWorkerCommandLine - 1 - tail.size(), L'p');
    const std::wstring uncut = L"\"" + fits + tail;
    ASSERT_EQ(wl::kMaxWorkerCommandLine, uncut.size());
    EXPECT_EQ(uncut, wl::BuildWorkerCommandLine(fits, L"", L"", L"", L"h", 16777216, 5));

    const std::wstring cut =
        wl::BuildWorkerCommandLine(fits + L"p", L"", L"", L"", L"h", 16777216, 5);
    ASSERT_EQ(wl::kMaxWorkerCommandLine, cut.size());
    EXPECT_EQ(L"\"" + fits + L"p" + tail.substr(0, tail.size() - 1), cut);

    const std::wstring huge(5000, L'q');
    const std::wstring line = wl::BuildWorkerCommandLine(huge, L"m", L"a", L"c", L"h", 1, 1);
    EXPECT_EQ(wl::kMaxWorkerCommandLine, line.size());
    EXPECT_EQ(L"\"" + huge.substr(0, wl::kMaxWorkerCommandLine - 1), line);
}

}  // namespace
