// The channel exports as the applications call them.
#include <gtest/gtest.h>

#include <thread>

#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"
#include "manager/ChannelManager.h"
#include "workerlink/channel.h"

namespace {

template <typename Channel>
bool SlotHolds(unsigned int id);
template <>
bool SlotHolds<wl::IPCChannelClient>(unsigned int id) {
    return wl::ChannelManager::Instance().GetHostChannel(id) != nullptr;
}
template <>
bool SlotHolds<wl::IPCChannelServer>(unsigned int id) {
    return wl::ChannelManager::Instance().GetWorkerChannel(id) != nullptr;
}

TEST(ChannelExports, CreateAndDestroyBySlot) {
    EXPECT_TRUE(CreateClientChannel("exa", 63));
    EXPECT_TRUE(SlotHolds<wl::IPCChannelClient>(63));
    EXPECT_FALSE(SlotHolds<wl::IPCChannelServer>(63));
    EXPECT_FALSE(CreateClientChannel("exa", 63));
    EXPECT_FALSE(CreateServerChannel("exa", 63, nullptr));
    EXPECT_FALSE(CreateClientChannel("exa", 64));
    EXPECT_FALSE(CreateServerChannel("exa", 64, nullptr));
    // Ids are cut to 16 bits first.
    EXPECT_FALSE(CreateClientChannel("exa", 0x10000u + 63));
    EXPECT_TRUE(CreateServerChannel("exa", 0x10000u + 62, nullptr));
    EXPECT_TRUE(SlotHolds<wl::IPCChannelServer>(62));
    EXPECT_FALSE(CreateClientChannel(nullptr, 61));
    EXPECT_EQ(nullptr, wl::ChannelManager::Instance().GetChannel(61));

    // One and the same destroy for both kinds.
    EXPECT_TRUE(DestroyServerChannel(63));
    EXPECT_TRUE(DestroyClientChannel(0x10000u + 62));
    EXPECT_FALSE(DestroyClientChannel(63));
    EXPECT_FALSE(DestroyServerChannel(62));
    EXPECT_FALSE(DestroyClientChannel(64));
    EXPECT_FALSE(SlotHolds<wl::IPCChannelClient>(63)) << "the kind went with the channel";
    EXPECT_FALSE(SlotHolds<wl::IPCChannelServer>(62));
}

TEST(ChannelExports, StartUpFromTheCommandLine) {
    EXPECT_FALSE(InitServerByCommandLine(60, L"destipc=\"h\" sid=16777216 groupid=1"));
    EXPECT_FALSE(InitServerByCommandLine(64, L"sid=1"));
    // A host channel has no start-up from a command line.
    ASSERT_TRUE(CreateClientChannel("exb", 60));
    EXPECT_FALSE(InitServerByCommandLine(60, L"destipc=\"h\" sid=16777216 groupid=1"));
    EXPECT_TRUE(DestroyClientChannel(60));

    // Whatever the start-up itself reports.
    ASSERT_TRUE(CreateServerChannel("exb", 60, nullptr));
    // True tells only that the slot holds a server channel, so a line without values, or no line,
    // gives it too.
    EXPECT_TRUE(InitServerByCommandLine(60, L"no values at all"));
    EXPECT_TRUE(InitServerByCommandLine(60, nullptr));
    EXPECT_TRUE(InitServerByCommandLine(0x10000u + 60, L"destipc=\"h\" sid=16777216 groupid=1"));
    EXPECT_TRUE(DestroyServerChannel(60));
}

TEST(ChannelExports, AGroupsLaunchArgumentsAndTheChannelIdOnTheLine) {
    EXPECT_FALSE(SetGroupLaunchArguments(59, 1, L"-x", 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    ASSERT_TRUE(CreateClientChannel("exc", 59));
    EXPECT_TRUE(SetGroupLaunchArguments(59, 1, L"-x", WL_LAUNCH_CHANNEL_ID));
    EXPECT_TRUE(SetGroupLaunchArguments(59, 1, nullptr, 0));
    EXPECT_FALSE(SetGroupLaunchArguments(59, 16777216, L"-x", 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(SetGroupLaunchArguments(59, 1, L"-x", 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    bool offThread = true;
    std::thread([&] {
        offThread = SetGroupLaunchArguments(59, 1, L"-x", 0) ||
                    GetLastError() != static_cast<DWORD>(ERROR_INVALID_THREAD_ID);
    }).join();
    EXPECT_FALSE(offThread);
    EXPECT_TRUE(DestroyClientChannel(59));

    struct Case {
        const wchar_t* line;
        bool found;
        unsigned int id;
        DWORD error;
    };
    const Case cases[] = {
        {L"\"w.exe\" app=\"A\"  destipc=\"h\" sid=16777216 groupid=7 channelid=5", true, 5, 0},
        {L"x channelid=63", true, 63, 0},
        {L"x channelid=07", true, 7, 0},
        {L"\"w.exe\" app=\"A\"  destipc=\"h\" sid=16777216 groupid=7", false, 0, ERROR_NOT_FOUND},
        {L"x channelid=", false, 0, ERROR_NOT_FOUND},
        {L"x channelid=64", false, 0, ERROR_INVALID_PARAMETER},
        {L"x channelid=-1", false, 0, ERROR_INVALID_PARAMETER},
        {L"x channelid=4294967301", false, 0, ERROR_INVALID_PARAMETER},
        {L"x channelid=5a", false, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        unsigned int id = 99;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(c.found, GetCommandLineChannelID(c.line, &id));
        EXPECT_EQ(c.found ? 0xdeadbeefu : c.error, GetLastError());
        EXPECT_EQ(c.found ? c.id : 99u, id);
    }
    unsigned int id = 0;
    EXPECT_FALSE(GetCommandLineChannelID(nullptr, &id));
    EXPECT_FALSE(GetCommandLineChannelID(L"channelid=1", nullptr));
}

TEST(ChannelExports, ConfigurationAndNumbers) {
    EXPECT_TRUE(SetServerAppConfig(L"--mode=fast"));
    EXPECT_FALSE(SetServerAppConfig(nullptr));
    EXPECT_EQ(L"--mode=fast", wl::ChannelManager::Instance().GetServerAppConfig());
    // Unlike null, empty text is accepted, and it replaces the stored configuration.
    EXPECT_TRUE(SetServerAppConfig(L""));

    // Only the differences are checked, since the counter may have advanced earlier in the
    // process.
    const int32_t first = GetAscendingID();
    EXPECT_EQ(first + 1, GetAscendingID());
    EXPECT_EQ(first + 2, GetAscendingID());
}

}  // namespace
