// What one worker may take of the host: its window thread, its memory, its
// link slots, the names of the objects it makes, a sender's time. Each
// attack runs beside the well-behaved group, which must keep being served.
// The bounds here are generous: they tell a bounded cost from the unbounded
// one; MeasureTest.cpp takes the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/HostHarness.h"
#include "host/Scenario.h"
#include "host/WindowProbe.h"

namespace hostile {
namespace {

constexpr size_t kMiB = 1u << 20;
// What the library posts to its channel's window when a peer has ended.
constexpr UINT kPeerDisconnectedMessage = 1282;

::testing::AssertionResult AttackInPlace(HostSession& attacker, DWORD timeoutMs = 60000) {
    if (Host::Get().PumpUntil([&] { return attacker.done || attacker.disconnects > 0; }, timeoutMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the attacker did not finish within " << timeoutMs << " ms: " << attacker.hellos
           << " hellos, pid " << attacker.hello.pid << "\n"
           << Host::RecentLog(kAttackGroup);
}

// Whether a fresh well-behaved group completes its handshake and answers.
bool GroupConnects(HostSession& session, DWORD timeoutMs = 30000) {
    return Host::Get().PumpUntil([&] { return session.hellos > 0; }, timeoutMs) &&
           Host::Get().PumpUntil([&] { return session.Ping(1000, 5); }, 10000);
}

TEST(Limits, AFloodOfAnnouncementsHoldsNeitherTheWindowThreadNorMemory) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    const size_t baseline = PrivateBytes();
    WindowProbe probe;
    host.SetMode("flood4138");
    good.BeginWatch();
    probe.Start();
    HostSession attacker(kAttackGroup);
    const ::testing::AssertionResult inPlace = AttackInPlace(attacker);
    const WindowProbe::Stats window = probe.Stop();
    const GoodGroup::Stats stats = good.EndWatch();
    ASSERT_TRUE(inPlace);
    ASSERT_TRUE(attacker.done);
    EXPECT_LT(window.worstMs, 1000.0) << "the drain held the window thread";
    EXPECT_LT(stats.maxEchoGapMs, 1000u);
    EXPECT_EQ(0, stats.pingFailures);
    EXPECT_LT(window.peakPrivate, baseline + 96 * kMiB) << "received packets piled up";
    EXPECT_TRUE(attacker.FinishAndDestroy());
    Figure("flood of 4138 without a block: %u sent; window latency p99 %.1f ms, worst %.1f ms; "
           "good group max echo gap %lu ms; private bytes %zu MiB over the baseline at peak",
           attacker.doneCount, window.p99Ms, window.worstMs,
           static_cast<unsigned long>(stats.maxEchoGapMs),
           (window.peakPrivate - std::min(window.peakPrivate, baseline)) / kMiB);
}

// More groups than the transport used to let set up at once, beside the
// good group: every one connects, answers and quits.
TEST(Limits, TwentyGroupsConnectAnswerAndQuitAtOnce) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    host.SetMode("good");
    constexpr uint32_t kGroups = 20;
    std::vector<std::unique_ptr<HostSession>> sessions;
    for (uint32_t i = 0; i < kGroups; ++i)
        sessions.emplace_back(new HostSession(kFirstManyGroup + i, L"good"));
    const bool all = host.PumpUntil([&] {
        for (const auto& session : sessions)
            if (session->hellos == 0) return false;
        return true;
    }, 90000);
    int connected = 0;
    std::string missing;
    for (uint32_t i = 0; i < kGroups; ++i) {
        if (sessions[i]->hellos > 0)
            ++connected;
        else
            missing += Host::RecentLog(kFirstManyGroup + i, 10);
    }
    EXPECT_TRUE(all) << connected << " of " << kGroups << " groups connected\n" << missing;
    for (const auto& session : sessions) {
        SCOPED_TRACE(session->hello.pid);
        if (session->hellos > 0) {
            EXPECT_TRUE(host.PumpUntil([&] { return session->Ping(1000, 9); }, 10000));
        }
    }
    std::vector<DWORD> pids;
    for (const auto& session : sessions) {
        pids.push_back(session->hello.pid);
        session->Destroy();
    }
    // Quit after the last session (5 s), kill 5 s after that at the latest.
    for (DWORD pid : pids) {
        const bool gone = host.PumpUntil([&] { return WaitProcessGone(pid, 0); }, 30000);
        EXPECT_TRUE(gone) << "worker " << pid << " outlived its group";
    }
}

TEST(Limits, AWorkerCannotTakeTheLinkSlotsOfOtherGroups) {
    Host& host = Host::Get();
    host.SetMode("links");
    HostSession attacker(kAttackGroup);
    ASSERT_TRUE(AttackInPlace(attacker));
    ASSERT_TRUE(attacker.done);
    // Its own link and three more: the links of one process, whatever names
    // it holds.
    EXPECT_LE(attacker.doneCount, 3u);
    host.SetMode("good");
    HostSession victim(kFirstVictimGroup + 5, L"good");
    EXPECT_TRUE(GroupConnects(victim)) << "a group was locked out by another's links";
    victim.Destroy();
    EXPECT_TRUE(attacker.FinishAndDestroy());
    Figure("links: the attacker got %u links under 20 claimed names", attacker.doneCount);
}

TEST(Limits, AHalfSentPacketHoldsWhatArrivedNotWhatItAnnounced) {
    Host& host = Host::Get();
    const Resources before = SettledResources();
    host.SetMode("halfsent");
    HostSession attacker(kAttackGroup);
    ASSERT_TRUE(AttackInPlace(attacker));
    ASSERT_TRUE(attacker.done);
    EXPECT_GE(attacker.doneCount, 1u);
    host.PumpFor(300);
    const Resources during = MeasureResources();
    // 16 MiB announced per link, 1 KiB sent.
    EXPECT_LT(during.heapBytes, before.heapBytes + 8 * kMiB)
        << attacker.doneCount << " half-sent packets; before: " << Describe(before)
        << "; during: " << Describe(during);
    EXPECT_TRUE(attacker.FinishAndDestroy());
    Resources after;
    EXPECT_TRUE(FlatSoon(before, &after));
    Figure("half-sent packets of 16 MiB on %u links: heap %zu KiB over the baseline while held",
           attacker.doneCount,
           (during.heapBytes - std::min(during.heapBytes, before.heapBytes)) >> 10);
}

// Ring names and wake-event names made first, as the host used to number
// them: later groups still connect, and a channel made afterwards sleeps
// when idle instead of spinning on an event that is set for good.
TEST(Limits, NamesTakenFirstLockNobodyOut) {
    Host& host = Host::Get();
    host.SetMode("takennames");
    HostSession attacker(kAttackGroup);
    ASSERT_TRUE(AttackInPlace(attacker));
    ASSERT_TRUE(attacker.done);
    EXPECT_GT(attacker.doneCount, 0u);

    host.SetMode("good");
    HostSession later(kFirstVictimGroup + 6, L"good");
    EXPECT_TRUE(GroupConnects(later)) << "a ring name taken first locked the group out";

    constexpr uint16_t kLaterChannel = 9;
    ASSERT_TRUE(CreateClientChannel("hostilenames", kLaterChannel));
    host.SetMode("good", kLaterChannel);
    HostSession other(kFirstVictimGroup + 7, L"good", false, kLaterChannel);
    EXPECT_TRUE(GroupConnects(other));
    const double cpuBefore = ProcessCpuMs();
    const DWORD start = GetTickCount();
    host.PumpFor(1500);
    const double cpuMs = ProcessCpuMs() - cpuBefore;
    const DWORD wallMs = GetTickCount() - start;
    EXPECT_LT(cpuMs, 0.5 * wallMs) << "an idle channel kept a processor busy";
    other.Destroy();
    later.Destroy();
    EXPECT_TRUE(DestroyClientChannel(kLaterChannel));
    EXPECT_TRUE(attacker.FinishAndDestroy());
    Figure("names taken first: %u objects; idle host used %.0f ms of processor in %lu ms",
           attacker.doneCount, cpuMs, static_cast<unsigned long>(wallMs));
}

// A worker that takes one record every 1.9 s while the host answers its
// requests from the window thread: the answers queue without a stall's
// wait (2 s), and a send that the full queue cannot take fails at once.
TEST(Limits, ACrawlingReaderHoldsNoSendOnTheWindowThread) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    WindowProbe probe;
    // Threads are started before the attack: a host thread that starts
    // while the window thread logs every request may wait for the loader.
    good.BeginWatch();
    probe.Start();
    host.SetMode("crawl", kChannelID, "secs=8");
    HostSession attacker(kAttackGroup);
    const DWORD start = GetTickCount();
    bool probed = false;
    bool lateSend = false;
    DWORD lateSendMs = 0;
    const bool ended = host.PumpUntil([&] {
        if (!probed && GetTickCount() - start > 5000) {
            probed = true;
            const DWORD sendStart = GetTickCount();
            // Larger than the record the crawler frees at a time.
            lateSend = attacker.SendBlob(kEchoID, 4096);
            lateSendMs = GetTickCount() - sendStart;
        }
        return attacker.done || attacker.disconnects > 0;
    }, 60000);
    const WindowProbe::Stats window = probe.Stop();
    const GoodGroup::Stats stats = good.EndWatch();
    ASSERT_TRUE(ended);
    EXPECT_LT(window.worstMs, 1000.0) << "the window thread waited for the crawling reader";
    EXPECT_LT(stats.maxEchoGapMs, 4000u);
    EXPECT_EQ(0, stats.pingFailures);
    EXPECT_TRUE(probed);
    EXPECT_LT(lateSendMs, 500u) << "a send in a spent stall waited (it "
                                << (lateSend ? "went through)" : "failed)");
    EXPECT_TRUE(host.PumpUntil([&] { return attacker.disconnects > 0; }, 10000));
    attacker.Destroy();
    Figure("crawling reader: window latency p99 %.1f ms, worst %.1f ms; good group max echo gap "
           "%lu ms; a send in the spent stall returned after %lu ms",
           window.p99Ms, window.worstMs, static_cast<unsigned long>(stats.maxEchoGapMs),
           static_cast<unsigned long>(lateSendMs));
}

// A send that fails in a stall has sent nothing: once the worker reads
// again it gets exactly the packets whose sends succeeded, in order.
TEST(Limits, APacketThatCouldNotBeSentIsNeverDelivered) {
    Host& host = Host::Get();
    host.SetMode("pause");
    HostSession paused(kHangGroup);
    ASSERT_TRUE(host.PumpUntil([&] { return paused.hellos > 0; }, 30000));
    // 4 KiB each: the ring and the worker's receive limit hold a few
    // thousand; sends go on until twenty have failed.
    std::vector<uint32_t> fields(1024, 0xAB);
    std::vector<uint32_t> sent;
    int failures = 0;
    const DWORD start = GetTickCount();
    for (uint32_t seq = 0; failures < 20 && seq < 20000 && GetTickCount() - start < 3500; ++seq) {
        fields[0] = seq;
        if (paused.Send(kEchoID, fields))
            sent.push_back(seq);
        else
            ++failures;
    }
    ASSERT_EQ(20, failures) << "the paused worker took everything";
    ASSERT_TRUE(host.PumpUntil([&] { return paused.done; }, 30000));
    EXPECT_EQ(sent, paused.echoed);
    EXPECT_EQ(sent.size(), paused.doneCount);
    EXPECT_TRUE(paused.FinishAndDestroy());
    Figure("paused reader: %zu sends delivered, %d failed in the stall, none of them delivered",
           sent.size(), failures);
}

// A worker that reads nothing for a while, then everything: the host's
// sends meanwhile, twelve rings' worth, neither wait for it nor fail, and
// it gets each of them, in order.
TEST(Limits, AReaderBusyForAWhileLosesNothingAndHoldsNoSend) {
    Host& host = Host::Get();
    host.SetMode("pause");
    HostSession paused(kHangGroup);
    ASSERT_TRUE(host.PumpUntil([&] { return paused.hellos > 0; }, 30000));
    std::vector<uint32_t> fields(1024, 0xCD);
    std::vector<uint32_t> sent;
    DWORD longestMs = 0;
    int failures = 0;
    for (uint32_t seq = 0; seq < 3000; ++seq) {
        fields[0] = seq;
        const DWORD start = GetTickCount();
        if (paused.Send(kEchoID, fields))
            sent.push_back(seq);
        else
            ++failures;
        longestMs = std::max(longestMs, GetTickCount() - start);
    }
    EXPECT_EQ(0, failures);
    // A stall's wait is 2 s; a send that finds the ring full queues its packet.
    EXPECT_LT(longestMs, 1000u) << "a send waited for the paused reader";
    ASSERT_TRUE(host.PumpUntil([&] { return paused.done; }, 60000));
    EXPECT_EQ(sent, paused.echoed);
    EXPECT_TRUE(paused.FinishAndDestroy());
    Figure("busy reader: %zu sends of 4 KiB queued and delivered in order, longest send %lu ms",
           sent.size(), static_cast<unsigned long>(longestMs));
}

// A worker that sends two drains' worth of messages and ends at once, while
// the window thread is busy elsewhere: its end is queued behind them, and
// the stub hears every one of them before it hears of the loss.
TEST(Limits, AWorkerEndingRightAfterItsLastMessagesLosesNoneOfThem) {
    Host& host = Host::Get();
    host.SetMode("lastwords");
    HostSession last(kAttackGroup);
    ASSERT_TRUE(host.PumpUntil([&] { return last.hellos > 0; }, kStartMs));
    ASSERT_TRUE(last.Send(kEchoID));
    // Not pumping meanwhile: the messages and the end wait together.
    ASSERT_TRUE(WaitProcessGone(last.hello.pid, 30000));
    MSG message;
    const DWORD start = GetTickCount();
    while (!PeekMessageW(&message, nullptr, kPeerDisconnectedMessage, kPeerDisconnectedMessage,
                         PM_NOREMOVE) &&
           GetTickCount() - start < 30000)
        Sleep(10);
    ASSERT_TRUE(host.PumpUntil([&] { return last.disconnects > 0; }, 30000));
    const bool lastHeard = last.done;
    last.Destroy();
    ASSERT_TRUE(lastHeard) << last.echoed.size() << " messages before the loss, not the last\n"
                           << Host::RecentLog(kAttackGroup);
    std::vector<uint32_t> expected(last.doneCount);
    for (uint32_t seq = 0; seq < last.doneCount; ++seq) expected[seq] = seq;
    EXPECT_EQ(expected, last.echoed);
}

// A worker that dies right after each handshake: the stub relaunches it a
// bounded number of times and then stays down; nothing is left behind.
TEST(Limits, AWorkerDyingAfterEachHandshakeIsRelaunchedBoundedly) {
    Host& host = Host::Get();
    const Resources before = SettledResources();
    const int slot = SlotOf(kStormGroup);
    const LONG launchesBefore = host.Control().launches[slot];
    host.SetMode("storm");
    HostSession storm(kStormGroup, L"hostile", true);
    // Five relaunches after the first launch, then no more.
    const auto launches = [&] { return host.Control().launches[slot] - launchesBefore; };
    ASSERT_TRUE(host.PumpUntil([&] { return launches() >= 6 && storm.hellos >= 6; }, 60000))
        << launches() << " launches, " << storm.hellos << " hellos\n"
        << Host::RecentLog(kStormGroup);
    ASSERT_TRUE(host.PumpUntil([&] { return WaitProcessGone(storm.hello.pid, 0); }, 15000));
    host.PumpFor(1500);
    EXPECT_EQ(6, launches());
    EXPECT_EQ(5, storm.reconnects);
    storm.Destroy();
    Resources after;
    EXPECT_TRUE(FlatSoon(before, &after));
}

}  // namespace
}  // namespace hostile
