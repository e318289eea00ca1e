// What a worker can do to the host through the transport itself: a peer
// that never answers a link's set-up, a reader that crawls, child processes
// that multiply what one process may take, names claimed ahead of later
// workers. The host's window thread is watched as an application feels it
// (a message posted to it, timed to its handling); the bounds are generous:
// they tell a bounded cost from a hang. The figures go to docs/reliability.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "host/HostHarness.h"
#include "host/Scenario.h"
#include "host/WindowProbe.h"

namespace hostile {
namespace {

constexpr size_t kMiB = 1u << 20;

size_t Over(size_t value, size_t base) { return value > base ? value - base : 0; }

// A fresh well-behaved group through its handshake and a ping; the time it
// took in *ms.
bool LateGroupConnects(HostSession& session, DWORD* ms) {
    const DWORD start = GetTickCount();
    const bool up = Host::Get().PumpUntil([&] { return session.hellos > 0; }, 30000) &&
                    Host::Get().PumpUntil([&] { return session.Ping(1000, 5); }, 10000);
    *ms = GetTickCount() - start;
    return up;
}

// What the children of attacker `pid` report in place (the child attacks
// say so in a named block as well as in kDoneID, which the host may not
// read while the worker's tree is at its limit): -1 until they are done.
int PlacedByChildren(DWORD pid) {
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_READ, FALSE, ("hl_placed_" + std::to_string(pid)).c_str());
    if (mapping == nullptr) return -1;
    int placed = -1;
    if (const LONG* view = static_cast<const LONG*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4))) {
        placed = static_cast<int>(*view) - 1;
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return placed;
}

struct Watched {
    WindowProbe::Stats window;
    GoodGroup::Stats good;
};

// Runs `attack` (mode, extra) beside the good group until `until` holds.
template <typename Until>
Watched Watch(HostSession** attacker, const std::string& mode, const std::string& extra,
              Until until, DWORD timeoutMs, bool* reached) {
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    WindowProbe probe;
    good.BeginWatch();
    probe.Start();
    host.SetMode(mode, kChannelID, extra);
    *attacker = new HostSession(kAttackGroup);
    *reached = host.PumpUntil([&] { return until(**attacker); }, timeoutMs);
    Watched watched;
    watched.window = probe.Stop();
    watched.good = good.EndWatch();
    return watched;
}

// The worker reports up under a name whose pipe it serves by hand and never
// welcomes: every host send to the group has a link to set up that never
// comes up. No send waits for it on the window thread, and the failure is
// remembered instead of tried again with every send.
TEST(LinkAttacks, APeerThatNeverWelcomesHoldsNoSend) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    DWORD longestSendMs = 0;
    int sends = 0;
    DWORD doneAt = 0;
    DWORD lastSend = 0;
    HostSession* raw = nullptr;
    bool reached = false;
    const Watched run = Watch(&raw, "noconnect", "secs=8", [&](HostSession& attacker) {
        if (attacker.disconnects > 0) return true;
        if (!attacker.done) return false;
        const DWORD now = GetTickCount();
        if (doneAt == 0) doneAt = now;
        if (now - lastSend >= 100) {
            lastSend = now;
            attacker.Send(kEchoID, {static_cast<uint32_t>(sends)});
            ++sends;
            longestSendMs = std::max(longestSendMs, GetTickCount() - now);
        }
        return now - doneAt > 3000;
    }, 60000, &reached);
    std::unique_ptr<HostSession> attacker(raw);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(attacker->done);
    EXPECT_GE(sends, 10);
    EXPECT_LT(longestSendMs, 500u) << "a send waited for a link's set-up";
    EXPECT_LT(run.window.worstMs, 1000.0) << "the window thread waited for the silent peer";
    EXPECT_EQ(0, run.good.pingFailures);
    EXPECT_TRUE(host.PumpUntil([&] { return attacker->disconnects > 0; }, 30000));
    attacker->Destroy();
    Figure("noconnect: %d sends to the silent peer, longest %lu ms; window latency p99 %.1f ms, "
           "worst %.1f ms; good group max echo gap %lu ms",
           sends, static_cast<unsigned long>(longestSendMs), run.window.p99Ms,
           run.window.worstMs, static_cast<unsigned long>(run.good.maxEchoGapMs));
}

// 4129 as fast as the ring takes them, each drawing a 4137 from the window
// thread, while the worker hands back 16 bytes of the host's ring every
// 15 ms and catches up every 1.8 s: a reader that always moves, and begins
// a new stall each time the host's sends have waited out the last.
TEST(LinkAttacks, AReaderThatHandsBackSixteenBytesHoldsNoSend) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    HostSession* raw = nullptr;
    bool reached = false;
    // The application's own sends to the group as well, 256 KiB every
    // 20 ms: the link's queue fills within seconds.
    DWORD longestSendMs = 0;
    DWORD lastSend = 0;
    int sends = 0;
    int failed = 0;
    const Watched run = Watch(&raw, "crawl16", "secs=8", [&](HostSession& attacker) {
        if (attacker.disconnects > 0) return true;
        const DWORD now = GetTickCount();
        if (attacker.done && now - lastSend >= 20) {
            lastSend = now;
            if (!attacker.SendBlob(kEchoID, 256 * 1024)) ++failed;
            ++sends;
            longestSendMs = std::max(longestSendMs, GetTickCount() - now);
        }
        return false;
    }, 60000, &reached);
    std::unique_ptr<HostSession> attacker(raw);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(attacker->done);
    EXPECT_LT(longestSendMs, 500u) << "a send waited for the crawling reader";
    EXPECT_LT(run.window.worstMs, 1000.0) << "the window thread waited for the crawling reader";
    EXPECT_EQ(0, run.good.pingFailures);
    attacker->Destroy();
    Figure("crawl16: %d sends of 256 KiB, %d failed, longest %lu ms; window latency p99 %.1f ms, "
           "worst %.1f ms; good group max echo gap %lu ms",
           sends, failed, static_cast<unsigned long>(longestSendMs), run.window.p99Ms,
           run.window.worstMs, static_cast<unsigned long>(run.good.maxEchoGapMs));
}

// Sixteen children of the worker, four links each, each link a packet of
// the largest size sent to its last 16 bytes: what the worker's process
// tree holds in the host stays within one tree's limit.
TEST(LinkAttacks, ChildProcessesDoNotMultiplyTheMemoryLimits) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    const Resources before = SettledResources();
    HostSession* raw = nullptr;
    bool reached = false;
    int placed = -1;
    const Watched run = Watch(&raw, "childfill", "kids=16", [&](HostSession& attacker) {
        if (attacker.hellos > 0) placed = PlacedByChildren(attacker.hello.pid);
        return placed >= 0 || attacker.disconnects > 0;
    }, 180000, &reached);
    std::unique_ptr<HostSession> attacker(raw);
    ASSERT_TRUE(reached);
    ASSERT_GE(placed, 0);
    const size_t held = PrivateBytes();
    EXPECT_LT(held, before.privateBytes + 96 * kMiB)
        << placed << " half-sent packets of 16 MiB held";
    EXPECT_LT(run.window.worstMs, 1000.0);
    EXPECT_EQ(0, run.good.pingFailures);
    EXPECT_TRUE(attacker->FinishAndDestroy());
    EXPECT_TRUE(host.PumpUntil([] { return LiveWorkers({GoodGroup::Get().Session().hello.pid}).empty(); },
                               30000))
        << "a child of the worker outlived it";
    Resources after;
    EXPECT_TRUE(FlatSoon(before, &after));
    Figure("childfill: 16 children x 4 links, %u packets of 16 MiB sent to their last 16 bytes; "
           "private bytes +%zu MiB while held (peak +%zu MiB); window latency p99 %.1f ms, "
           "worst %.1f ms",
           placed, Over(held, before.privateBytes) / kMiB,
           Over(run.window.peakPrivate, before.privateBytes) / kMiB, run.window.p99Ms,
           run.window.worstMs);
}

// Sixty-four children of the worker, each holding four links and two
// set-ups that never say hello: a later good group still connects.
TEST(LinkAttacks, ChildProcessesHoldingLinksLockNoGroupOut) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    HostSession* raw = nullptr;
    bool reached = false;
    int placed = -1;
    const Watched run = Watch(&raw, "childhold", "kids=64", [&](HostSession& attacker) {
        if (attacker.hellos > 0) placed = PlacedByChildren(attacker.hello.pid);
        return placed >= 0 || attacker.disconnects > 0;
    }, 240000, &reached);
    std::unique_ptr<HostSession> attacker(raw);
    ASSERT_TRUE(reached);
    ASSERT_GE(placed, 0);
    host.SetMode("good");
    HostSession late(kFirstVictimGroup + 8, L"good");
    DWORD lateMs = 0;
    EXPECT_TRUE(LateGroupConnects(late, &lateMs))
        << "the children's links locked the group out: " << late.hellos << " hellos, pid "
        << late.hello.pid << "\n"
        << Host::RecentLog(kFirstVictimGroup + 8);
    late.Destroy();
    EXPECT_TRUE(attacker->FinishAndDestroy());
    EXPECT_TRUE(host.PumpUntil([] { return LiveWorkers({GoodGroup::Get().Session().hello.pid}).empty(); },
                               60000))
        << "a child of the worker outlived it";
    Figure("childhold: 64 children, %u links granted to them; late group through its handshake "
           "in %lu ms; window latency p99 %.1f ms, worst %.1f ms",
           placed, static_cast<unsigned long>(lateMs), run.window.p99Ms,
           run.window.worstMs);
}

// The names that later good workers ask for first, claimed ahead of them:
// the workers start under fresh names instead, and their groups connect.
TEST(LinkAttacks, NamesClaimedAheadOfLaterWorkersLockNoGroupOut) {
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    HostSession* raw = nullptr;
    bool reached = false;
    Watch(&raw, "squat", "", [](HostSession& attacker) {
        return attacker.done || attacker.disconnects > 0;
    }, 60000, &reached);
    std::unique_ptr<HostSession> attacker(raw);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(attacker->done);
    host.SetMode("good");
    HostSession late(kFirstVictimGroup + 9, L"good");
    DWORD lateMs = 0;
    EXPECT_TRUE(LateGroupConnects(late, &lateMs)) << "a name claimed first locked the group out";
    late.Destroy();
    EXPECT_TRUE(attacker->FinishAndDestroy());
    Figure("squat: %u names claimed; late group through its handshake in %lu ms",
           attacker->doneCount, static_cast<unsigned long>(lateMs));
}

}  // namespace
}  // namespace hostile
