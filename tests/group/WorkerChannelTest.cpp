// The worker channel: start-up from the command line, a stub for every
// session the host opens, quitting, and the host going away.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "GroupTestSupport.h"
#include "group/WorkerLaunch.h"
#include "manager/ChannelManager.h"
#include "serialize/MessageIds.h"
#include "workerlink/stubs.h"

using grouptest::AddServer;
using grouptest::Dispatch;
using grouptest::PacketBytes;
using grouptest::ProbeServer;
using grouptest::UniqueName;

namespace {

// What the worker application sees of one session.
struct Session {
    // Set by Factory. Calls through it pass funcs->context back, as Close does in OnRelease.
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};
    // Counts every release, so the tests can tell a session that ended once from one that never
    // ended or ended twice.
    int released = 0;
    std::vector<uint32_t> messages;
    // Closed from this session's Release, as an application that ties
    // sessions together might.
    Session* closeOnRelease = nullptr;
};

// Holds the sessions in the order their stubs were made, so index 0 is the first stub of the test.
// Each Session sits on the heap behind its own pointer because Factory gives out addresses inside
// it, and these must stay valid when the vector grows.
std::vector<std::unique_ptr<Session>>& Sessions() {
    static std::vector<std::unique_ptr<Session>> sessions;
    return sessions;
}

void WL_CALL OnRelease(void* context) {
    Session* s = static_cast<Session*>(context);
    ++s->released;
    if (s->closeOnRelease != nullptr) {
        Session* other = s->closeOnRelease;
        // Cleared before the call, so that a release that comes back into this session cannot
        // close the other one a second time.
        s->closeOnRelease = nullptr;
        other->funcs->Close(other->funcs->context);
    }
}

bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void*) {
    static_cast<Session*>(context)->messages.push_back(messageID);
    return true;
}

ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    Sessions().emplace_back(new Session());
    Session* s = Sessions().back().get();
    s->funcs = funcs;
    // The session itself is the context, which is how OnRelease and OnSessionMessage find their
    // way back to it.
    s->callbacks = {OnRelease, OnSessionMessage, nullptr, s};
    return &s->callbacks;
}

// Takes the quit message off the queue as it reports it, so a second call is true only if another
// quit was posted in between.
bool QuitPosted() {
    MSG msg;
    return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

// Each test has a worker channel of its own, kept in the ChannelManager as
// the exports keep it.
class WorkerChannel : public grouptest::ChannelSlotTest<40, 60> {
protected:
    void SetUp() override {
        ChannelSlotTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        Sessions().clear();
        // Discards a quit left on this thread's queue, which a later check would otherwise take
        // for its own.
        QuitPosted();
        channel = AddServer(id, UniqueName("wc"), Factory);
        ASSERT_NE(nullptr, channel);
    }

    ProbeServer* channel = nullptr;
};

TEST_F(WorkerChannel, StartsFromTheCommandLineTheHostBuilds) {
    EXPECT_TRUE(channel->InitServerByCommandLine(
        wl::BuildWorkerCommandLine(L"C:\\w.exe", L"", L"App", L"", L"host_12", 16777216, 3)
            .c_str()));
    EXPECT_EQ("host_12", channel->PeerName(3));
    EXPECT_EQ(1u, channel->GroupCount());

    struct Case {
        const wchar_t* line;
        bool result;
        uint32_t groupID;
        // Null means the group must not exist after the call; an empty string means it exists
        // without a peer name.
        const char* peer;
    };
    // The rows run in order on one channel and groups stay. The refused rows with group 4 never
    // create it, and the empty line must find group 0 absent before the next row, which has no
    // groupid, creates it.
    const Case cases[] = {
        {L"\"w.exe\" destipc=\"h_1\" sid=0 groupid=4", false, 4, nullptr},
        {L"\"w.exe\" destipc=\"h_1\" groupid=4", false, 4, nullptr},
        {L"\"w.exe\" destipc=\"h_1\" sid=x groupid=4", false, 4, nullptr},
        {L"", false, 0, nullptr},
        {L"\"w.exe\" destipc=\"h_2\" sid=16777216", true, 0, "h_2"},
        {L"\"w.exe\" sid=16777216 groupid=5", true, 5, ""},
        {L"\"w.exe\" destipc=h_3 sid=7 groupid=6", true, 6, "h_3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
        EXPECT_EQ(c.result, channel->InitServerByCommandLine(c.line));
        EXPECT_EQ(c.peer != nullptr, channel->HasGroup(c.groupID));
        if (c.peer != nullptr) {
            EXPECT_EQ(c.peer, channel->PeerName(c.groupID));
        }
    }
    EXPECT_FALSE(channel->InitServerByCommandLine(nullptr));
    // Start-up creates groups but no stubs; those come only with packets.
    EXPECT_TRUE(Sessions().empty());
}

// Destination 0 matches no stub, so two such packets for group 2 make two stubs, each receiving
// the packet that caused it.
TEST_F(WorkerChannel, EveryUnknownDestinationGetsANewStub) {
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(0, 2, 5001)));
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(0, 2, 5002)));
    const std::vector<uint32_t> ids = channel->SessionIDs(2);
    ASSERT_EQ(2u, ids.size());
    EXPECT_NE(ids[0], ids[1]);
    ASSERT_EQ(2u, Sessions().size());
    EXPECT_EQ(std::vector<uint32_t>{5001}, Sessions()[0]->messages);
    EXPECT_EQ(std::vector<uint32_t>{5002}, Sessions()[1]->messages);

    // A known destination reaches its stub.
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(static_cast<int32_t>(ids[1]), 2, 5003)));
    EXPECT_EQ(2u, Sessions().size());
    EXPECT_EQ((std::vector<uint32_t>{5002, 5003}), Sessions()[1]->messages);

    // Addressed to the channel with an id it does not handle: a new stub gets
    // the packet as it was sent.
    int32_t remaining = 0;
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 2, 4999), &remaining));
    EXPECT_EQ(4, remaining);
    ASSERT_EQ(3u, Sessions().size());
    EXPECT_EQ(std::vector<uint32_t>{4999}, Sessions()[2]->messages);
    EXPECT_FALSE(QuitPosted());

    // The host ends one session (4130): that stub goes, the others stay.
    EXPECT_FALSE(Dispatch(*channel,
                          PacketBytes(static_cast<int32_t>(ids[0]), 2, wl::kDestroySessionID)));
    EXPECT_EQ(1, Sessions()[0]->released);
    // Three stubs were made and one was ended, which leaves two.
    EXPECT_EQ(2u, channel->SessionIDs(2).size());
}

// The quit names group 1, yet the session in group 7 must end as well.
TEST_F(WorkerChannel, QuitEndsEverySessionAndTheLoop) {
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    Dispatch(*channel, PacketBytes(0, 7, 5001));
    ASSERT_EQ(3u, Sessions().size());

    EXPECT_TRUE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 1, wl::kQuitProcessID)));
    for (const auto& s : Sessions()) EXPECT_EQ(1, s->released);
    EXPECT_EQ(0u, channel->GroupCount());
    EXPECT_TRUE(QuitPosted());
}

TEST_F(WorkerChannel, TheHostGoingAwayDropsItsGroupAndEndsTheLoop) {
    ASSERT_TRUE(channel->InitServerByCommandLine(L"destipc=\"host_1\" sid=16777216 groupid=1"));
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    Dispatch(*channel, PacketBytes(0, 2, 5001));
    ASSERT_EQ(2u, Sessions().size());

    channel->OnDisconnect("somebody_else");
    // The loop is told to end even for a name that matches no group. This check also removes that
    // quit, so the one after the next disconnect must be new.
    EXPECT_TRUE(QuitPosted());
    EXPECT_TRUE(channel->HasGroup(1));

    channel->OnDisconnect("host_1");
    EXPECT_TRUE(QuitPosted());
    EXPECT_FALSE(channel->HasGroup(1));
    EXPECT_TRUE(channel->HasGroup(2));
    // Dropped, not deleted: the stub stays until the worker closes it.
    EXPECT_EQ(0, Sessions()[0]->released);
    // Closing through the stub's own functions must still work although its group is gone from the
    // channel.
    Sessions()[0]->funcs->Close(Sessions()[0]->funcs->context);
    EXPECT_EQ(1, Sessions()[0]->released);
}

// Quitting releases the first session, whose release closes the second while the channel is still
// ending its sessions. A count of 1 for both shows that neither was skipped or released twice.
TEST_F(WorkerChannel, ASessionClosedFromAnothersReleaseEndsOnce) {
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    ASSERT_EQ(2u, Sessions().size());
    Sessions()[0]->closeOnRelease = Sessions()[1].get();

    EXPECT_TRUE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 1, wl::kQuitProcessID)));
    EXPECT_EQ(1, Sessions()[0]->released);
    EXPECT_EQ(1, Sessions()[1]->released);
}

// No quit is sent here. The Session objects belong to the test, so their counts can still be read
// once the channel is gone.
TEST_F(WorkerChannel, DestructionEndsTheSessionsLeft) {
    Dispatch(*channel, PacketBytes(0, 1, 5001));
    Dispatch(*channel, PacketBytes(0, 3, 5001));
    DestroyChannel();
    ASSERT_EQ(2u, Sessions().size());
    for (const auto& s : Sessions()) EXPECT_EQ(1, s->released);
}

// Before a command line names a host, no sender is accepted.
TEST_F(WorkerChannel, TakesPacketsOnlyFromTheHostItWasStartedBy) {
    EXPECT_FALSE(channel->AcceptsPacketFrom("host_1"));
    ASSERT_TRUE(channel->InitServerByCommandLine(L"destipc=\"host_1\" sid=16777216 groupid=1"));
    EXPECT_TRUE(channel->AcceptsPacketFrom("host_1"));
    EXPECT_FALSE(channel->AcceptsPacketFrom("host_2"));
    EXPECT_FALSE(channel->AcceptsPacketFrom(""));
    // A group that a packet made has no peer and admits nobody.
    Dispatch(*channel, PacketBytes(0, 2, 5001));
    EXPECT_TRUE(channel->HasGroup(2));
    EXPECT_FALSE(channel->AcceptsPacketFrom("host_2"));
    // An empty sender name must not match the missing peer of group 2.
    EXPECT_FALSE(channel->AcceptsPacketFrom(""));
}

}  // namespace
