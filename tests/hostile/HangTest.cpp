// Workers that hang: they never answer, answer too late, or stop reading.
// Synchronous requests must return at their time-out, late answers must not
// be taken for later requests, and the window thread must keep serving the
// host's other groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host/HostHarness.h"
#include "host/Scenario.h"

namespace hostile {
namespace {

// Waits for the hello of a raw worker just started for `session`.
::testing::AssertionResult StartWorker(HostSession& session) {
    return WL_PUMP_UNTIL(session.hellos > 0, kStartMs);
}

TEST(HungWorker, SyncRequestsReturnAtTheirTimeOutWhileOtherGroupsAreServed) {
    Host& host = Host::Get();
    HOSTILE_REQUIRE_GOOD_GROUP();
    GoodGroup& good = GoodGroup::Get();
    const Resources before = SettledResources();
    host.SetMode("hang");
    HostSession hung(kHangGroup);
    ASSERT_TRUE(StartWorker(hung));

    // From a second host thread, as a host that keeps its window thread free.
    good.BeginWatch();
    std::atomic<bool> returned(false);
    bool answered = true;
    DWORD threadMs = 0;
    std::thread caller([&] {
        const DWORD start = GetTickCount();
        answered = hung.Ping(3000, 1);
        threadMs = GetTickCount() - start;
        returned = true;
    });
    const ::testing::AssertionResult came = WL_PUMP_UNTIL(returned.load(), 15000);
    const GoodGroup::Stats stats = good.EndWatch();
    caller.join();
    ASSERT_TRUE(came);
    EXPECT_FALSE(answered);
    EXPECT_GE(threadMs, 2900u);
    EXPECT_LT(threadMs, 6000u);
    EXPECT_GT(stats.echoes, 10);
    EXPECT_LT(stats.maxEchoGapMs, 2000u) << "the window thread waited for the hung worker";
    EXPECT_EQ(0, stats.pingFailures);

    // From the window thread with a short time-out: blocked for that long
    // only, and the good group answers right after.
    const DWORD start = GetTickCount();
    EXPECT_FALSE(hung.Ping(300, 2));
    const DWORD windowMs = GetTickCount() - start;
    EXPECT_LT(windowMs, 3300u);
    EXPECT_TRUE(good.Session().Ping(3000, 3));
    const int echoes = good.Session().messages[kEchoReplyID];
    good.Session().Send(kEchoID, {1});
    EXPECT_TRUE(WL_PUMP_UNTIL(good.Session().messages[kEchoReplyID] > echoes, 3000));

    ASSERT_TRUE(hung.FinishAndDestroy());
    Resources after;
    EXPECT_TRUE(FlatSoon(before, &after));
    Figure("hung worker: sync with 3000 ms time-out returned false after %lu ms on a second "
           "thread (good group: %d echoes, max gap %lu ms); with 300 ms on the window thread "
           "after %lu ms",
           static_cast<unsigned long>(threadMs), stats.echoes,
           static_cast<unsigned long>(stats.maxEchoGapMs), static_cast<unsigned long>(windowMs));
}

TEST(HungWorker, LateAnswerIsNotTakenForALaterRequest) {
    Host& host = Host::Get();
    host.SetMode("late");
    HostSession late(kHangGroup);
    ASSERT_TRUE(StartWorker(late));

    EXPECT_FALSE(late.Ping(300, 111));
    // The late answer arrives meanwhile and has nowhere to go.
    host.PumpFor(2000);
    // Each later ping first gets answers for the old serial and for the next
    // one; only its own may be taken.
    for (uint32_t nonce : {222u, 333u, 444u}) {
        PingAnswer answer;
        EXPECT_TRUE(late.Ping(5000, nonce, &answer));
        EXPECT_EQ(nonce, answer.nonce);
    }
    ASSERT_TRUE(late.FinishAndDestroy());
}

// One-way sends from the window thread, as an application makes them, to a
// worker that stopped reading: once its queue is full, a send may wait for
// it once, but not again and again.
TEST(HungWorker, AWorkerThatStopsReadingDoesNotBlockTheHostsSends) {
    Host& host = Host::Get();
    HOSTILE_REQUIRE_GOOD_GROUP();
    GoodGroup& good = GoodGroup::Get();
    host.SetMode("stall");
    HostSession stalled(kHangGroup);
    ASSERT_TRUE(StartWorker(stalled));

    constexpr size_t kBlob = 64 * 1024;
    int accepted = 0;
    DWORD start = GetTickCount();
    while (accepted < 1024 && GetTickCount() - start < 15000 && stalled.SendBlob(0x7300, kBlob))
        ++accepted;
    const DWORD fillMs = GetTickCount() - start;

    constexpr int kLater = 20;
    int later = 0;
    start = GetTickCount();
    while (later < kLater && GetTickCount() - start < 10000) {
        stalled.SendBlob(0x7300, kBlob);
        ++later;
        host.PumpFor(1);
    }
    const DWORD laterMs = GetTickCount() - start;
    EXPECT_EQ(kLater, later) << "sends to the stalled worker wait for it each time";
    EXPECT_LT(laterMs, 2500u);
    EXPECT_TRUE(good.Session().Ping(3000, 4));

    KillProcess(stalled.hello.pid);
    EXPECT_TRUE(WL_PUMP_UNTIL(stalled.disconnects > 0, 5000));
    stalled.Destroy();
    Figure("stalled worker: %d sends of 64 KiB accepted in %lu ms until one failed; %d later "
           "sends took %lu ms",
           accepted, static_cast<unsigned long>(fillMs), later, static_cast<unsigned long>(laterMs));
}

TEST(HungWorker, DestroyingTheChannelEndsItsHungWorkers) {
    Host& host = Host::Get();
    constexpr uint16_t kOtherChannel = 8;
    ASSERT_TRUE(CreateClientChannel("hostilehost", kOtherChannel));
    host.SetMode("hang", kOtherChannel);
    HostSession hung(kHangGroup, L"hostile", false, kOtherChannel);
    ASSERT_TRUE(StartWorker(hung));
    ASSERT_TRUE(DestroyClientChannel(kOtherChannel));
    EXPECT_TRUE(WaitProcessGone(hung.hello.pid, 3000));
    hung.Destroy();
}

}  // namespace
}  // namespace hostile
