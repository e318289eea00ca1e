// The channel exports as the applications call them.
#include <gtest/gtest.h>

#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"
#include "manager/ChannelManager.h"
#include "workerlink/channel.h"

namespace {

// Calls the exported channel functions, then looks into the process-wide ChannelManager to see
// what they did to its slots. Client and server channels share one set of ids, so a slot taken by
// either kind refuses both until it is destroyed. Slots and the server configuration outlive a
// test, so each test clears away what it made.
template <typename Channel>
bool SlotHolds(unsigned int id) {
    return dynamic_cast<Channel*>(wl::ChannelManager::Instance().GetChannel(id)) != nullptr;
}

TEST(ChannelExports, CreateAndDestroyBySlot) {
    EXPECT_TRUE(CreateClientChannel("exa", 63));
    EXPECT_TRUE(SlotHolds<wl::IPCChannelClient>(63));
    // The slot is occupied now, and neither kind may replace its channel.
    EXPECT_FALSE(CreateClientChannel("exa", 63));
    EXPECT_FALSE(CreateServerChannel("exa", 63, nullptr));
    EXPECT_FALSE(CreateClientChannel("exa", 64));
    EXPECT_FALSE(CreateServerChannel("exa", 64, nullptr));
    // Ids are cut to 16 bits first.
    EXPECT_FALSE(CreateClientChannel("exa", 0x10000u + 63));
    // 65598 is cut to 62, which is free; 65599 above was cut to 63 and met the channel there.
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
