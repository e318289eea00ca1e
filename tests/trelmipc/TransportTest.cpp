// The transport across real processes: a child peer in another process
// answers, echoes, stalls, misbehaves or dies on command.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TransportHelpers.h"
#include "support/ChildProcess.h"
#include "support/HandleProbe.h"
#include "support/Wait.h"

using namespace trelmtest;

namespace {

// The helpers below return as soon as what they wait for arrives, so a larger value lengthens
// failing runs only.
const DWORD kLongMs = 20000;  // what "eventually" means here: a hang, not a speed

// Tests create their channel before starting the child: a peer's first act is to send a ready
// packet on its first channel id, and it exits with 93 if that send fails. Parent and child find
// each other by IPC name; the parent's travels on the command line, the child's is derived from
// its process id.
class Transport : public ::testing::Test {
protected:
    // A second start-up in one process is refused, so an instance that is already active, as in a
    // repeated run, is kept. The process id in the name lets several test runs go on side by side.
    static void SetUpTestSuite() {
        if (!IPCIsActive()) {
            const std::string name = "trelm_tests_" + std::to_string(GetCurrentProcessId());
            ASSERT_NE(0, IPCStartup(name.c_str()));
        }
    }

    static std::string Self() { return IPCGetName(); }

    // Starts a child in `role`, whose first arguments are this process's
    // name and `ids`; waits for its ready packet on `channel`.
    static std::string StartPeer(wltest::ChildProcess& child, const char* role,
                                 TrelmChannel channel, const std::string& ids,
                                 const std::string& more = "") {
        // The child reads these by position from argv[2] on: for the sink role with ids "12" and
        // more "1", argv[3] is "12" and argv[4] is "1". Spaces separate them, so no name may
        // contain one.
        std::string args = Self() + " " + ids;
        if (!more.empty()) args += " " + more;
        EXPECT_TRUE(child.Start(role, Wide(args)));
        // The child builds its name by the same rule in OwnName(), so both sides must change
        // together.
        const std::string name = "peer_" + std::to_string(child.Id());
        // Only this one channel is checked. A peer given several ids announces itself on each, and
        // the caller has to take the other ready packets itself or they stay at the head of those
        // queues.
        ExpectReady(channel, name);
        return name;
    }

    // A failed ASSERT here leaves this function only; the calling test carries on. Works for roles
    // that put their name in the ready packet, which the holder role does not.
    static void ExpectReady(TrelmChannel channel, const std::string& name) {
        SharePacket* packet = NextPacket(channel, kLongMs);
        ASSERT_NE(nullptr, packet) << "no ready packet from " << name;
        EXPECT_EQ(kReady, CommandOf(packet));
        // The name follows the command byte and the four argument bytes and has no terminator:
        // "peer_1234" comes as 14 bytes, of which 14 - 5 = 9 are the name.
        EXPECT_EQ(name, std::string(static_cast<const char*>(packet->data) + 5,
                                    size_t(packet->dataSize) - 5));
        DestroySharePacket(packet);
    }

    // True means that the transport accepted the packet, not that the peer has read it: sends to a
    // sink that never looks at its channel succeed until the buffers are full.
    static bool Send(TrelmChannel channel, const std::string& peer,
                     const std::vector<unsigned char>& bytes) {
        return ChannelSendRequest(channel, peer.c_str(), bytes.data(), uint32_t(bytes.size())) != 0;
    }

    // Waits for the next disconnect notice, dropping packets meanwhile; the
    // name it names, or "" if none came.
    static std::string NextDisconnect(TrelmChannel channel, DWORD timeoutMs) {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from
        // 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < timeoutMs) {
            // Short slices let the loop go back to its own deadline. Packets still queued when the
            // notice is reported stay there for the caller.
            if (ChannelWaitForEvent(channel, 100) == TRELM_EVENT_DISCONNECT) {
                char name[TRELM_NAME_BUFFER];
                // This takes the notice off the channel; ExpectNoDisconnect relies on that when it
                // asks again and wants nothing.
                EXPECT_NE(0, ChannelGetDisconnect(channel, name));
                return name;
            }
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) DestroySharePacket(packet);
        }
        return "";
    }

    // No further notice arrives for `ms`.
    static void ExpectNoDisconnect(TrelmChannel channel, DWORD ms) {
        // Two checks are needed. The loop catches a notice that arrives during the period; the
        // direct question at the end catches one that is pending without raising a new event.
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < ms)
            EXPECT_NE(TRELM_EVENT_DISCONNECT, ChannelWaitForEvent(channel, 50));
        // Starting from "x" shows that the call itself empties the buffer when there is no notice.
        char name[TRELM_NAME_BUFFER] = "x";
        EXPECT_EQ(0, ChannelGetDisconnect(channel, name));
        EXPECT_STREQ("", name);
    }
};

// The transport's service thread closes the handles of ended channels and
// links a little after the calls that end them return.
int SteadyHandleCount() {
    // No real count is -1, so the first sample can't pass for a repeat.
    int last = -1;
    int steady = 0;
    (void)wltest::PollUntil(
        "a steady handle count",
        [&] {
            const int now = wltest::CountLiveHandles();
            // Any change starts the run again. The first sample of a new value counts as 0, so
            // eleven equal samples in a row are needed to reach 10.
            steady = now == last ? steady + 1 : 0;
            last = now;
            return steady >= 10;
        },
        5000);
    // The poll's outcome is ignored on purpose: if the count has not settled after 5 seconds, the
    // latest sample is returned all the same.
    return last;
}

::testing::AssertionResult HandlesFallTo(int most) {
    // Polls instead of comparing once, because handles of ended channels may still be closing.
    // Only an upper bound is checked, so a count below it passes too.
    return wltest::PollUntil(
        "at most " + std::to_string(most) + " live handles",
        [most] {
            const int now = wltest::CountLiveHandles();
            if (now <= most) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << now;
        },
        10000);
}

// Collects what arrives on a channel while the test thread sends.
struct Inbox {
    // Owns the packets it has collected, so it must not be copied: both copies would destroy the
    // same ones.
    TrelmChannel channel;
    // In order of arrival, which the ordering test relies on when it uses the index as the
    // expected packet number.
    std::vector<SharePacket*> packets;

    void Drain() {
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) packets.push_back(packet);
    }
    // `count` is the total held, including packets drained earlier, not the number still to come.
    bool WaitFor(size_t count) {
        const DWORD start = GetTickCount();
        while (packets.size() < count && GetTickCount() - start < kLongMs) {
            // Draining comes before waiting because the wait is edge-triggered: packets announced
            // by an earlier wait would not end this one.
            Drain();
            if (packets.size() < count) ChannelWaitForEvent(channel, 100);
        }
        return packets.size() >= count;
    }
    // Freeing here also covers tests that return early on a failed ASSERT.
    ~Inbox() {
        for (SharePacket* packet : packets) DestroySharePacket(packet);
    }
};

// The child serves each channel on its own thread, so order is promised and checked within a
// channel, not between the two.
TEST_F(Transport, DeliversInOrderPerSenderOnBothChannelIds) {
    TrelmChannel three = ChannelCreate(3);
    TrelmChannel four = ChannelCreate(4);
    ASSERT_NE(0u, three);
    ASSERT_NE(0u, four);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", three, "3,4");
    ExpectReady(four, peer);

    // Sizes from empty to several fragments; the peer echoes each packet on
    // the channel it came in on.
    const uint32_t kCount = 600;
    // Packet 0 is empty, packet 10 has 370 bytes, packet 100 has 3700 % 3000 = 700, and packets 7,
    // 207 and 407 have 600 KiB each.
    auto sizeOf = [](uint32_t i) -> size_t {
        return i % 200 == 7 ? 600 * 1024 : (i * 37) % 3000;
    };
    // Packet 5 gets seed 300005 on channel 3 and 400005 on channel 4. Size and argument are the
    // same on both, so the bytes are what gives away a packet that came out on the wrong channel.
    auto seedOf = [](uint32_t channelId, uint32_t i) { return channelId * 100000 + i; };
    Inbox inThree{three, {}}, inFour{four, {}};
    for (uint32_t i = 0; i < kCount; ++i) {
        for (uint32_t id : {3u, 4u}) {
            std::vector<unsigned char> data = Pattern(sizeOf(i), seedOf(id, i));
            ASSERT_TRUE(Send(id == 3 ? three : four, peer, Make(kEcho, i, data.data(), data.size())))
                << "packet " << i << " on channel " << id;
        }
        // Drained between sends to make room for the echoes: the peer does not check whether an
        // echo was accepted, so a refused one would only show as a missing packet.
        inThree.Drain();
        inFour.Drain();
    }
    ASSERT_TRUE(inThree.WaitFor(kCount));
    ASSERT_TRUE(inFour.WaitFor(kCount));
    for (Inbox* inbox : {&inThree, &inFour}) {
        const uint32_t id = inbox == &inThree ? 3 : 4;
        // WaitFor accepts more than it asked for; this comparison is what catches a duplicate.
        ASSERT_EQ(kCount, inbox->packets.size());
        for (uint32_t i = 0; i < kCount; ++i) {
            SCOPED_TRACE(testing::Message() << "channel " << id << ", packet " << i);
            const SharePacket* packet = inbox->packets[i];
            ASSERT_EQ(TRELM_REQUEST_ONEWAY, packet->requestKind);
            ASSERT_EQ(i, ArgOf(packet));
            const std::vector<unsigned char> expected = Pattern(sizeOf(i), seedOf(id, i));
            ASSERT_EQ(int32_t(expected.size() + 5), packet->dataSize);
            ASSERT_EQ(0, memcmp(expected.data(), static_cast<const char*>(packet->data) + 5,
                                expected.size()));
        }
    }
    // One quit is enough for both channels: the flag is shared by the child's threads, and the
    // other thread sees it after its current wait of at most 100 ms. Exit code 0 also means that
    // the child's IPC clean-up succeeded; 94 would mean it did not.
    ASSERT_TRUE(Send(three, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(three);
    ChannelDestroy(four);
}

// Senders are served in turn: a packet of a sender that had none waiting is
// taken after at most one packet of each other sender, however many of
// theirs were queued before it, and each sender's packets keep their order.
TEST_F(Transport, SendersAreServedInTurnEachInItsOwnOrder) {
    TrelmChannel channel = ChannelCreate(20);
    ASSERT_NE(0u, channel);
    wltest::ChildProcess first, second;
    const std::string backlogged = StartPeer(first, "peer", channel, "20");
    const std::string late = StartPeer(second, "peer", channel, "20");
    const uint32_t kBacklog = 3000;
    const uint32_t kLate = 3;
    // Each burst is queued here before the next begins: the answer to a
    // synchronous request comes behind the burst, and waiting for it reads
    // the sender's ring up to it.
    for (const auto& burst : {std::make_pair(backlogged, kBacklog), std::make_pair(late, kLate)}) {
        ASSERT_TRUE(Send(channel, burst.first, Make(kBurst, burst.second)));
        const std::vector<unsigned char> ask = Make(kAnswer);
        SharePacket* response = nullptr;
        ASSERT_GT(ChannelSendRequestSync(channel, burst.first.c_str(), ask.data(),
                                         uint32_t(ask.size()), &response, kLongMs, 0, 0),
                  0);
        DestroySharePacket(response);
    }
    std::map<std::string, uint32_t> next;  // each sender's next number
    std::vector<size_t> lateTakes;         // the take that brought each late packet
    size_t takes = 0;
    while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
        const std::string sender = SharePacketGetSender(packet);
        EXPECT_EQ(kBurst, CommandOf(packet));
        EXPECT_EQ(next[sender]++, ArgOf(packet)) << "out of order from " << sender;
        if (sender == late) lateTakes.push_back(takes);
        ++takes;
        DestroySharePacket(packet);
    }
    EXPECT_EQ(kBacklog + kLate, takes);
    EXPECT_EQ(kBacklog, next[backlogged]);
    ASSERT_EQ(kLate, lateTakes.size());
    for (size_t i = 0; i < kLate; ++i)
        EXPECT_LE(lateTakes[i], 2 * i + 1) << "late packet " << i << " waited behind the backlog";
    for (const std::string& peer : {backlogged, late}) ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, first.Wait(kLongMs));
    EXPECT_EQ(0, second.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, PacketsNameTheirCheckedSender) {
    TrelmChannel channel = ChannelCreate(19);
    ASSERT_NE(0u, channel);
    wltest::ChildProcess child;
    // Started by hand, since StartPeer would destroy the ready packet whose sender is examined
    // here.
    ASSERT_TRUE(child.Start("peer", Wide(Self() + " 19")));
    const std::string peer = "peer_" + std::to_string(child.Id());
    SharePacket* ready = NextPacket(channel, kLongMs);
    ASSERT_NE(nullptr, ready);
    EXPECT_STREQ(peer.c_str(), SharePacketGetSender(ready));
    // The expected id comes from the process that was started, not from anything the packet's
    // payload says.
    EXPECT_EQ(uint32_t(child.Id()), SharePacketGetSenderProcessId(ready));
    DestroySharePacket(ready);

    // A response names its sender too.
    const std::vector<unsigned char> request = Make(kAnswer);
    SharePacket* response = nullptr;
    // The result is positive when a response came, 0 on a time-out and negative on failure. On
    // success the caller owns the response and has to destroy it.
    ASSERT_GT(ChannelSendRequestSync(channel, peer.c_str(),
                                     request.data(), uint32_t(request.size()), &response, kLongMs,
                                     0, 0),
              0);
    EXPECT_STREQ(peer.c_str(), SharePacketGetSender(response));
    EXPECT_EQ(uint32_t(child.Id()), SharePacketGetSenderProcessId(response));
    DestroySharePacket(response);

    // A packet that the transport did not make has no sender; the accessors have to say so with ""
    // and 0, as they do for null.
    SharePacket local = {};
    EXPECT_STREQ("", SharePacketGetSender(nullptr));
    EXPECT_STREQ("", SharePacketGetSender(&local));
    EXPECT_EQ(0u, SharePacketGetSenderProcessId(nullptr));
    EXPECT_EQ(0u, SharePacketGetSenderProcessId(&local));

    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, CarriesTheLargestPacketAndRefusesBadSends) {
    TrelmChannel channel = ChannelCreate(5);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "5");

    std::vector<unsigned char> big = Make(kEcho, 0);
    // The limit covers the whole packet, so the five bytes of command and argument count towards
    // it. Resizing keeps them in place.
    big.resize(TRELM_MAX_PACKET);
    FillPattern(big.data() + 5, big.size() - 5, 99);
    ASSERT_TRUE(Send(channel, peer, big));
    SharePacket* echo = NextPacket(channel, kLongMs);
    ASSERT_NE(nullptr, echo);
    ASSERT_EQ(int32_t(TRELM_MAX_PACKET), echo->dataSize);
    EXPECT_EQ(0, memcmp(big.data(), echo->data, big.size()));
    DestroySharePacket(echo);

    // Blocks of large packets are reused: a smaller packet of the same size
    // gets the block back, with its own size and bytes only.
    const void* firstBlock = nullptr;
    for (uint32_t size : {1000u * 1024, 900u * 1024}) {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> data = Pattern(size, size);
        ASSERT_TRUE(Send(channel, peer, Make(kEcho, size, data.data(), data.size())));
        SharePacket* packet = NextPacket(channel, kLongMs);
        ASSERT_NE(nullptr, packet);
        ASSERT_EQ(int32_t(size + 5), packet->dataSize);
        EXPECT_EQ(0, memcmp(data.data(), static_cast<const char*>(packet->data) + 5, size));
        // The first round has nothing to compare with and only records the address.
        if (firstBlock != nullptr) {
            EXPECT_EQ(firstBlock, packet->data);
        }
        firstBlock = packet->data;
        // Has to happen before the next round's packet arrives, or the block would still be in use
        // and could not be handed out again. After this the saved address is only compared, not
        // read through.
        DestroySharePacket(packet);
    }

    // One byte above the limit, with a valid channel and peer, so size is the only ground for
    // refusal.
    big.push_back(0);
    EXPECT_FALSE(Send(channel, peer, big));
    // Preset to a non-null value so that the check below proves the call clears it on failure too.
    SharePacket* response = reinterpret_cast<SharePacket*>(1);
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), big.data(), uint32_t(big.size()),
                                     &response, 1000, 0, 0),
              0);
    EXPECT_EQ(nullptr, response);
    EXPECT_EQ(0, ChannelSendRequest(channel, peer.c_str(), nullptr, 10));
    const std::string absent = "absent_" + std::to_string(GetCurrentProcessId());
    // As long as the name buffer itself, which leaves no room for the terminating zero.
    const std::string tooLong(TRELM_NAME_BUFFER, 'p');
    for (const char* name : {absent.c_str(), "", static_cast<const char*>(nullptr), tooLong.c_str()})
        EXPECT_EQ(0, ChannelSendRequest(channel, name, "x", 1)) << (name ? name : "(null)");
    EXPECT_EQ(0, ChannelSendRequest(0, peer.c_str(), "x", 1));

    // Nothing above disturbed the link.
    ASSERT_TRUE(Send(channel, peer, Make(kEcho, 42)));
    echo = NextPacket(channel, kLongMs);
    ASSERT_NE(nullptr, echo);
    EXPECT_EQ(42u, ArgOf(echo));
    DestroySharePacket(echo);
    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, SyncRequestsGetTheirOwnResponsesOnly) {
    TrelmChannel channel = ChannelCreate(6);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "6");

    // Going round six sizes, 120 requests use each one 20 times; 300 KiB followed by 17 bytes
    // would show leftovers of a long response in a short one.
    const size_t sizes[] = {0, 1, 64, 4096, 300 * 1024, 17};
    uint32_t echoes = 0;
    for (uint32_t i = 0; i < 120; ++i) {
        const size_t size = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];
        SCOPED_TRACE(testing::Message() << "request " << i << ", " << size << " bytes");
        const std::vector<unsigned char> data = Pattern(size, i);
        const std::vector<unsigned char> request = Make(kAnswer, 0, data.data(), data.size());
        // One-way traffic from the peer in between must not be mistaken for
        // a response, nor a response for traffic.
        if (i % 3 == 0) {
            // Sent before the request and on the same channel, so the peer echoes it first and the
            // echo arrives while the call below is waiting for its response.
            ASSERT_TRUE(Send(channel, peer, Make(kEcho, 1000 + i)));
            ++echoes;
        }
        SharePacket* response = nullptr;
        ASSERT_GT(ChannelSendRequestSync(channel, peer.c_str(), request.data(),
                                         uint32_t(request.size()), &response, kLongMs, 0, 0),
                  0);
        ASSERT_NE(nullptr, response);
        // The answer is "A" followed by the whole request, header included: 64 bytes of data make
        // a request of 69 and a response of 70.
        ASSERT_EQ(int32_t(request.size() + 1), response->dataSize);
        EXPECT_EQ('A', static_cast<const char*>(response->data)[0]);
        EXPECT_EQ(0, memcmp(request.data(), static_cast<const char*>(response->data) + 1,
                            request.size()));
        DestroySharePacket(response);
    }
    // Synchronous calls leave one-way packets alone, so the echoes are still queued on the
    // channel: 40 of them, one for every third request.
    Inbox inbox{channel, {}};
    ASSERT_TRUE(inbox.WaitFor(echoes));
    Sleep(200);  // no echo beyond those sent arrives meanwhile
    inbox.Drain();
    ASSERT_EQ(echoes, inbox.packets.size());
    // A response that had strayed into the queue would begin with "A" and fail here.
    for (const SharePacket* packet : inbox.packets) EXPECT_EQ(kEcho, CommandOf(packet));

    SharePacket* response = nullptr;
    const std::vector<unsigned char> request = Make(kAnswer);
    // These four calls each break one rule: the last two parameters must be 0, there must be a
    // place for the response, and the channel must exist. The 5 bytes sent are just command and
    // argument.
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), request.data(), 5, &response, 1000, 1, 0), 0);
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), request.data(), 5, &response, 1000, 0, 1), 0);
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), request.data(), 5, nullptr, 1000, 0, 0), 0);
    EXPECT_LT(ChannelSendRequestSync(0, peer.c_str(), request.data(), 5, &response, 1000, 0, 0), 0);
    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, TimedOutRequestDropsItsLateResponse) {
    TrelmChannel channel = ChannelCreate(7);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "7");

    // The peer sleeps 800 ms before it answers, while the call below gives up after 100.
    const std::vector<unsigned char> slow = Make(kAnswer, 800, "slow", 4);
    SharePacket* response = nullptr;
    const DWORD start = GetTickCount();
    EXPECT_EQ(0, ChannelSendRequestSync(channel, peer.c_str(), slow.data(), uint32_t(slow.size()),
                                        &response, 100, 0, 0));
    EXPECT_LT(GetTickCount() - start, 800u) << "the call waited for the answer";
    EXPECT_EQ(nullptr, response);
    // Longer than the 800 ms delay, so the checks that follow run after the answer was sent.
    Sleep(1200);  // the late answer arrives meanwhile
    EXPECT_EQ(nullptr, ChannelGetRecvPacket(channel));
    // The dropped response must not leave an event behind either, or a waiter would wake to an
    // empty queue.
    EXPECT_NE(TRELM_EVENT_PACKETS, ChannelWaitForEvent(channel, 0));

    const std::vector<unsigned char> quick = Make(kAnswer, 0, "quick", 5);
    ASSERT_GT(ChannelSendRequestSync(channel, peer.c_str(), quick.data(), uint32_t(quick.size()),
                                     &response, kLongMs, 0, 0),
              0);
    // The two requests differ in length: "slow" would be answered with 10 bytes, "quick" with 11,
    // so the late answer can't pass for this one.
    ASSERT_EQ(int32_t(quick.size() + 1), response->dataSize);
    EXPECT_EQ(0, memcmp(quick.data(), static_cast<const char*>(response->data) + 1, quick.size()));
    DestroySharePacket(response);
    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, PeerKilledDuringSyncFailsTheCallAtOnce) {
    TrelmChannel channel = ChannelCreate(8);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "8");

    // Sent as a synchronous request, this ends the child before it answers, with the call still
    // waiting.
    const std::vector<unsigned char> request = Make(kKill);
    SharePacket* response = nullptr;
    const DWORD start = GetTickCount();
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), request.data(), 5, &response, 60000, 0, 0),
              0);
    // The limit lies far below the 60-second time-out, so passing it means the death of the peer
    // ended the call.
    EXPECT_LT(GetTickCount() - start, 10000u) << "the call waited for its time-out";
    EXPECT_EQ(7, child.Wait(kLongMs));
    // The failed call does not use up the notice; it is still reported on the channel, once.
    EXPECT_EQ(peer, NextDisconnect(channel, kLongMs));
    ExpectNoDisconnect(channel, 400);
    // The peer is gone for good: sends fail.
    EXPECT_FALSE(Send(channel, peer, Make(kEcho)));
    ChannelDestroy(channel);
}

TEST_F(Transport, DisconnectIsReportedOncePerPeer) {
    struct Case {
        const char* what;
        char command;  // sent to the peer; 0: the parent kills it
    } cases[] = {
        {"exit", kExit}, {"crash", kKill}, {"TerminateProcess", 0}, {"channel destroyed", kDestroy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrelmChannel channel = ChannelCreate(10);
        ASSERT_NE(0u, channel);
        wltest::ChildProcess child;
        const std::string peer = StartPeer(child, "peer", channel, "10");
        // The echo proves that traffic flows both ways before the peer goes, so the single notice
        // has to stand for both directions.
        ASSERT_TRUE(Send(channel, peer, Make(kEcho, 1)));
        SharePacket* echo = NextPacket(channel, kLongMs);
        ASSERT_NE(nullptr, echo);
        DestroySharePacket(echo);
        if (c.command != 0)
            ASSERT_TRUE(Send(channel, peer, Make(static_cast<Command>(c.command))));
        else
            child.Kill();
        EXPECT_EQ(peer, NextDisconnect(channel, kLongMs));
        ExpectNoDisconnect(channel, 400);
        child.Wait(kLongMs);
        // Matters most for the destroyed channel: that child lives on for about 1.5 seconds after
        // the first notice, and its later exit must not produce a second one.
        ExpectNoDisconnect(channel, 100);
        // The next round creates channel 10 again, which is refused while this one exists.
        ChannelDestroy(channel);
    }
}

// Echoes come back at times around the end of the waiter's spin, when it
// prepares to sleep; whenever one lands, the wait under way reports it, not
// its time-out.
TEST_F(Transport, PacketArrivingAsTheWaiterSleepsEndsThatWait) {
    TrelmChannel channel = ChannelCreate(12);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "12");
    // Long enough to tell a prompt wake-up from one that came only when the time ran out.
    const DWORD kTimeoutMs = 3000;
    int late = 0;
    for (uint32_t i = 0; i < 4000 && late < 3; ++i) {
        const uint32_t index[1] = {i};
        // Delays run from 20 to 79 microseconds and then repeat. The index travels as data, so an
        // echo from another round would be noticed.
        ASSERT_TRUE(Send(channel, peer, Make(kEchoLater, 20 + i % 60, index, sizeof(index))));
        const DWORD start = GetTickCount();
        ASSERT_EQ(TRELM_EVENT_PACKETS, ChannelWaitForEvent(channel, kTimeoutMs)) << i;
        // Seeing the packet only after 1500 ms or more means that its wake-up was missed. Three
        // such waits end the loop, since each may cost the full time-out; a single one already
        // fails the test.
        if (GetTickCount() - start >= kTimeoutMs / 2) ++late;
        SharePacket* packet = ChannelGetRecvPacket(channel);
        ASSERT_NE(nullptr, packet);
        ASSERT_EQ(int32_t(5 + sizeof(index)), packet->dataSize);
        EXPECT_EQ(0, memcmp(index, static_cast<const char*>(packet->data) + 5, sizeof(index)));
        DestroySharePacket(packet);
    }
    EXPECT_EQ(0, late);
    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

// A listener and a synchronous caller share the peer's ring, on a machine
// with every processor taken (where the caller is woken by its answer alone
// and the listener sleeps without its mark there): each echo still wakes the
// listener, whether it lands while the caller sleeps or after it woke, and
// packets beyond one read's worth ahead of the answer reach both.
TEST_F(Transport, ListenerSeesEchoesAroundSyncCallsOnACrowdedMachine) {
    TrelmChannel channel = ChannelCreate(13);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "13");

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (DWORD i = 0; i < GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); ++i)
        load.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });

    const uint32_t kCalls = 1000;
    const uint32_t kBigEvery = 8;       // rounds
    const uint32_t kBigPackets = 6;     // 576 KiB ahead of the answer
    const uint32_t kBigBytes = 96 * 1024;
    const uint32_t kEchoes = 2 * kCalls;
    const uint32_t kBigs = kBigPackets * ((kCalls + kBigEvery - 1) / kBigEvery);
    const DWORD kTimeoutMs = 3000;
    std::atomic<uint32_t> sent{0};  // echoes and large packets asked for
    std::atomic<uint32_t> seen{0};
    std::atomic<uint32_t> echoes{0};
    std::atomic<uint32_t> bigs{0};
    std::atomic<int> late{0};  // waits that a packet should have ended at once
    std::atomic<bool> abandoned{false};
    std::thread listener([&] {
        while ((echoes.load() < kEchoes || bigs.load() < kBigs) && !abandoned.load() && late.load() < 3) {
            const DWORD start = GetTickCount();
            const int event = ChannelWaitForEvent(channel, kTimeoutMs);
            const bool waiting = seen.load() < sent.load();
            if ((event == TRELM_EVENT_TIMEOUT && waiting) ||
                (event == TRELM_EVENT_PACKETS && GetTickCount() - start >= kTimeoutMs / 2))
                ++late;
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                if (uint32_t(packet->dataSize) == kBigBytes)
                    ++bigs;
                else if (CommandOf(packet) == kEchoLater)
                    ++echoes;
                ++seen;
                DestroySharePacket(packet);
            }
        }
    });
    const std::vector<unsigned char> request = Make(kAnswer);
    auto ask = [&](Command command, uint32_t arg) {
        ++sent;
        return Send(channel, peer, Make(command, arg));
    };
    for (uint32_t i = 0; i < kCalls && late.load() == 0; ++i) {
        bool ok = true;
        for (uint32_t k = 0; i % kBigEvery == 0 && k < kBigPackets; ++k) ok &= ask(kSendBack, kBigBytes);
        // One echo lands while the call waits, the other after it, when no
        // caller is left on the ring.
        SharePacket* response = nullptr;
        if (!ok || !ask(kEchoLater, i % 80) ||
            ChannelSendRequestSync(channel, peer.c_str(), request.data(), uint32_t(request.size()),
                                   &response, kLongMs, 0, 0) <= 0 ||
            !ask(kEchoLater, i % 40)) {
            ADD_FAILURE() << "round " << i;
            break;
        }
        DestroySharePacket(response);
        while (seen.load() < sent.load() && late.load() == 0) SwitchToThread();
    }
    abandoned = true;
    listener.join();
    stop = true;
    for (std::thread& t : load) t.join();
    EXPECT_EQ(0, late.load()) << "packets seen only when a wait ran out";
    EXPECT_EQ(kEchoes, echoes.load());
    EXPECT_EQ(kBigs, bigs.load());
    ASSERT_TRUE(Send(channel, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, WaitIsEdgeTriggeredAndReturnsForDeadHandles) {
    TrelmChannel channel = ChannelCreate(11);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", channel, "11");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Send(channel, peer, Make(kEcho, round)));
        int event = TRELM_EVENT_TIMEOUT;
        // Up to 100 waits of 200 ms, 20 seconds in all, so a slow echo is not taken for a missing
        // event.
        for (int i = 0; i < 100 && event != TRELM_EVENT_PACKETS; ++i)
            event = ChannelWaitForEvent(channel, 200);
        ASSERT_EQ(TRELM_EVENT_PACKETS, event);
        // Reported once: the packet still waiting is not news.
        EXPECT_EQ(TRELM_EVENT_TIMEOUT, ChannelWaitForEvent(channel, 200));
        SharePacket* packet = ChannelGetRecvPacket(channel);
        ASSERT_NE(nullptr, packet);
        EXPECT_EQ(uint32_t(round), ArgOf(packet));
        DestroySharePacket(packet);
        EXPECT_EQ(nullptr, ChannelGetRecvPacket(channel));
    }

    char name[TRELM_NAME_BUFFER] = "x";
    EXPECT_EQ(TRELM_EVENT_TIMEOUT, ChannelWaitForEvent(0, 50));
    // Even an endless wait has to return for a handle that names no channel, or its caller would
    // hang.
    EXPECT_EQ(TRELM_EVENT_TIMEOUT, ChannelWaitForEvent(0, TRELM_WAIT_INFINITE));
    EXPECT_EQ(nullptr, ChannelGetRecvPacket(0));
    EXPECT_EQ(0, ChannelGetDisconnect(0, name));
    EXPECT_STREQ("", name);

    // A wait in progress ends when its channel is destroyed, and the dead
    // handle then answers at once.
    int result = -1;
    // Written by the waiter without a lock and read only after join(), which puts the writes
    // before the reads.
    DWORD spent = 0;
    std::thread waiter([&] {
        const DWORD start = GetTickCount();
        result = ChannelWaitForEvent(channel, 30000);
        spent = GetTickCount() - start;
    });
    Sleep(200);  // the waiter is inside its wait now (if not, the dead handle ends it too)
    ASSERT_NE(0, ChannelDestroy(channel));
    waiter.join();
    EXPECT_EQ(TRELM_EVENT_TIMEOUT, result);
    EXPECT_LT(spent, 10000u);
    EXPECT_EQ(TRELM_EVENT_TIMEOUT, ChannelWaitForEvent(channel, TRELM_WAIT_INFINITE));
    EXPECT_EQ(0, ChannelDestroy(channel));
    EXPECT_EQ(0, ChannelSendRequest(channel, peer.c_str(), "x", 1));
    // With its channel gone the parent can no longer ask the peer to quit.
    child.Kill();
}

TEST_F(Transport, StalledReaderFailsSendsInsteadOfGrowing) {
    // In 64 KiB packets, the 1 MiB ring holds 16 and the receiver's queue adds 1024, which gives
    // the 65 MiB of the second case. Record headers are left out, so the figures are upper bounds,
    // not exact counts.
    struct Case {
        const char* what;
        int mode;          // of the sink role
        uint32_t maxSent;  // 64 KiB packets that can be taken in at most
    } cases[] = {
        // What fits in the ring and the sender's queue; and that plus the
        // receiver's 64 MiB queue.
        {"reader never looks", 0, ((1u << 20) + TRELM_SEND_QUEUE_BYTES) / (64 * 1024)},
        {"reader waits but never takes", 1, ((65u << 20) + TRELM_SEND_QUEUE_BYTES) / (64 * 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrelmChannel channel = ChannelCreate(12);
        wltest::ChildProcess child;
        const std::string peer = StartPeer(child, "sink", channel, "12", std::to_string(c.mode));
        const std::vector<unsigned char> packet(64 * 1024, 0x3C);
        uint32_t sent = 0;
        while (sent < 5000 && Send(channel, peer, packet)) ++sent;
        // The cap of 5000 only keeps the loop finite; reaching it means nothing pushed back.
        EXPECT_LT(sent, 5000u) << "sends never failed";
        EXPECT_LE(sent, c.maxSent);
        // A request to it times out rather than hangs.
        SharePacket* response = nullptr;
        // Either 0 or a negative value will do: with everything full, the request may time out or
        // be refused outright.
        EXPECT_LE(ChannelSendRequestSync(channel, peer.c_str(), packet.data(), 64, &response, 300, 0, 0),
                  0);
        child.Kill();
        EXPECT_EQ(peer, NextDisconnect(channel, kLongMs));
        ChannelDestroy(channel);
    }
}

TEST_F(Transport, MalformedRecordsAreDroppedNeverFollowed) {
    TrelmChannel channel = ChannelCreate(13);
    wltest::ChildProcess child;
    // Not StartPeer: this role sends no ready packet, so "good 1" is the first thing to arrive.
    ASSERT_TRUE(child.Start("hostile", Wide(Self() + " 13")));
    const std::string peer = "peer_" + std::to_string(child.Id());
    for (const char* expected : {"good 1", "good 2", "good 3", "good 4"}) {
        SharePacket* packet = NextPacket(channel, kLongMs);
        ASSERT_NE(nullptr, packet) << "waiting for " << expected;
        // The texts are compared in order, so a malformed record that got through would turn up in
        // place of the next good one.
        EXPECT_EQ(std::string(expected),
                  std::string(static_cast<const char*>(packet->data), size_t(packet->dataSize)));
        DestroySharePacket(packet);
    }
    // The impossible tail ends the link: reported as the peer going away.
    EXPECT_EQ(peer, NextDisconnect(channel, kLongMs));
    EXPECT_EQ(nullptr, ChannelGetRecvPacket(channel));
    // The child sleeps for a minute after writing the bad tail, so the notice above came from the
    // tail and not from the process ending.
    child.Kill();
    ChannelDestroy(channel);
}

// A peer of ours (a child) whose pipe takes the connection and never
// answers: no send waits for the link's set-up, a synchronous request
// fails when the set-up does rather than at its time-out, and once it has
// failed sends fail at once instead of trying again.
TEST_F(Transport, APeerThatNeverAnswersItsSetUpHoldsNoSend) {
    TrelmChannel channel = ChannelCreate(19);
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("mute", L"19"));
    ASSERT_TRUE(wltest::PollUntil("the mute peer serves its pipe", [&] {
        HANDLE ready = OpenEventA(SYNCHRONIZE, FALSE, ("mute_" + std::to_string(child.Id())).c_str());
        const bool set = ready != nullptr && WaitForSingleObject(ready, 0) == WAIT_OBJECT_0;
        if (ready != nullptr) CloseHandle(ready);
        return set;
    }, kLongMs));
    const std::string peer = "peer_" + std::to_string(child.Id());
    DWORD start = GetTickCount();
    EXPECT_EQ(1, ChannelSendRequest(channel, peer.c_str(), "x", 1)) << "queued behind the set-up";
    EXPECT_LT(GetTickCount() - start, 1000u);
    start = GetTickCount();
    SharePacket* response = nullptr;
    EXPECT_LT(ChannelSendRequestSync(channel, peer.c_str(), "y", 1, &response, 15000, 0, 0), 0);
    EXPECT_EQ(nullptr, response);
    EXPECT_LT(GetTickCount() - start, 10000u) << "the request waited for its time-out";
    start = GetTickCount();
    EXPECT_EQ(0, ChannelSendRequest(channel, peer.c_str(), "z", 1));
    EXPECT_LT(GetTickCount() - start, 1000u) << "the failed set-up was tried again";
    child.Kill();
    ChannelDestroy(channel);
}

TEST_F(Transport, OnePeerGetsAFewLinksOnly) {
    TrelmChannel channel = ChannelCreate(18);
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("greedy", Wide(Self() + " 18")));
    // The exit code is the number of links granted out of eight attempts, all kept open until the
    // child ends.
    EXPECT_EQ(4, child.Wait(kLongMs));
    // Its links end with it; the channel goes on serving others.
    EXPECT_EQ("peer_" + std::to_string(child.Id()), NextDisconnect(channel, kLongMs));
    ChannelDestroy(channel);
}

TEST_F(Transport, NameRules) {
    TrelmChannel channel = ChannelCreate(14);
    const std::string held = "held_" + std::to_string(GetCurrentProcessId());
    wltest::ChildProcess holder;
    // This role takes the name to hold first and the parent's name second, unlike the roles
    // StartPeer serves.
    ASSERT_TRUE(holder.Start("holder", Wide(held + " " + Self() + " 14")));
    // The holder sends this after its start-up, so the name is taken before the first "held" case
    // runs.
    SharePacket* ready = NextPacket(channel, kLongMs);
    ASSERT_NE(nullptr, ready);
    DestroySharePacket(ready);

    struct Case {
        std::string name;
        const char* expect;
    } cases[] = {{held, "held"}, {Self(), "held"}, {"free_" + std::to_string(GetCurrentProcessId()), "free"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wltest::ChildProcess child;
        ASSERT_TRUE(child.Start("names", Wide(c.name + " " + c.expect)));
        EXPECT_EQ(0, child.Wait(kLongMs)) << "rule that failed";
    }
    // The name is free again once its holder has ended.
    holder.Kill();
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("names", Wide(held + " free")));
    EXPECT_EQ(0, child.Wait(kLongMs)) << "rule that failed";
    ChannelDestroy(channel);
}

TEST_F(Transport, CreateDestroyCyclesDoNotLeakHandles) {
    // A failed ASSERT inside these lambdas ends only the lambda, not the test.
    auto channelCycles = [](int count) {
        for (int i = 0; i < count; ++i) {
            TrelmChannel channel = ChannelCreate(15);
            ASSERT_NE(0u, channel);
            ASSERT_NE(0, ChannelDestroy(channel));
        }
    };
    const std::string block = "trelm_cycle_" + std::to_string(GetCurrentProcessId());
    auto memoryCycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            TrelmMemory created = ShareMemoryCreate(block.c_str(), 4096);
            TrelmMemory opened = ShareMemoryOpen(block.c_str());
            ASSERT_NE(0u, created);
            ASSERT_NE(0u, opened);
            ShareMemoryDisconnect(opened);
            ShareMemoryDisconnect(created);
        }
    };
    // Warm-up, so that handles opened once and then kept are part of the baseline.
    channelCycles(50);
    memoryCycles(50);
    const int before = SteadyHandleCount();
    // A leak of one handle per cycle would add 10000, far beyond the margin of 4 allowed below for
    // unrelated changes.
    channelCycles(10000);
    memoryCycles(10000);
    EXPECT_TRUE(HandlesFallTo(before + 4));

    // Links in both directions, made and ended with each channel.
    TrelmChannel control = ChannelCreate(16);
    wltest::ChildProcess child;
    const std::string peer = StartPeer(child, "peer", control, "16,17");
    auto linkCycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            TrelmChannel channel = ChannelCreate(17);
            ASSERT_NE(0u, channel);
            // The peer keeps its own channel 17 while this side's is made anew, so each echo needs
            // working links to and from the new one.
            ASSERT_TRUE(Send(channel, peer, Make(kEcho, i)));
            SharePacket* echo = NextPacket(channel, kLongMs);
            ASSERT_NE(nullptr, echo);
            DestroySharePacket(echo);
            ASSERT_NE(0, ChannelDestroy(channel));
        }
    };
    // The peer's ready packet on 17 went to an earlier incarnation of it:
    // this process had no channel 17 when it was sent.
    linkCycles(20);
    // A fresh baseline, because the child and its control link hold handles that the first one did
    // not include.
    const int linked = SteadyHandleCount();
    linkCycles(300);
    EXPECT_TRUE(HandlesFallTo(linked + 4));
    ASSERT_TRUE(Send(control, peer, Make(kQuit)));
    EXPECT_EQ(0, child.Wait(kLongMs));
    ChannelDestroy(control);
}

}  // namespace
