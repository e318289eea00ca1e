// A worker that completed its handshake attacks the host with malformed
// packets, lies about its shared bitmap and values with pointer types. The
// host must survive, keep serving its well-behaved group and leak nothing.
#include <gtest/gtest.h>

#include <string>

#include "host/HostHarness.h"
#include "host/Scenario.h"
#include "support/PeerBuild.h"

namespace hostile {
namespace {

// Longest time the window thread may go without serving the good group
// while one attack runs; a hang shows as far more.
constexpr DWORD kMaxServiceGapMs = 2500;

struct AttackCase {
    const char* mode;
    bool expectPixels;  // some announcements are sound and must get through
    bool expectValues;  // every kValueID message is read
    // The attacker of this host's width, or of the other (a 32-bit plugin
    // worker of a 64-bit host, or the reverse).
    wltest::WorkerBuild build = wltest::WorkerBuild::Same;
};

void PrintTo(const AttackCase& c, std::ostream* os) {
    *os << c.mode << " (" << wltest::BuildName(c.build) << ")";
}

// What one run of an attack showed.
struct AttackRun {
    uint32_t packets = 0;
    int pixelUpdates = 0;
    int valuesRead = 0;
    GoodGroup::Stats good;
};

// Launches an attacker, checks the host through the attack, and ends it.
void RunAttack(const AttackCase& c, AttackRun* run) {
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    host.SetMode(c.mode);
    const bool peer = c.build == wltest::WorkerBuild::Peer;
    const std::wstring exe = wltest::WorkerExe(c.build, kWorkerExe);
    HostSession attacker(peer ? kPeerAttackGroup : kAttackGroup, L"hostile", false, kChannelID,
                         exe.c_str());
    good.BeginWatch();
    const ::testing::AssertionResult finished =
        WL_PUMP_UNTIL(attacker.done || attacker.disconnects > 0, 90000);
    const GoodGroup::Stats stats = good.EndWatch();
    ASSERT_TRUE(finished) << "the attack did not end";
    ASSERT_TRUE(attacker.done) << "the attacker was lost before it finished";

    EXPECT_EQ(0, stats.pingFailures);
    EXPECT_GT(stats.pings, 0);
    EXPECT_GT(stats.echoes, 0);
    EXPECT_LT(stats.maxEchoGapMs, kMaxServiceGapMs) << "the window thread stalled";
    EXPECT_EQ(0u, stats.workerUnexpected) << "the good worker got messages it never asked for";
    EXPECT_EQ(0, attacker.badBitmapSizes) << attacker.firstViolation;
    EXPECT_EQ(0, attacker.badInvalidates) << attacker.firstViolation;
    EXPECT_EQ(0, attacker.valueViolations) << attacker.firstViolation;
    if (c.expectPixels) {
        EXPECT_GT(attacker.invalidates, 0);
    }
    if (c.expectValues) {
        EXPECT_EQ(attacker.doneCount, static_cast<uint32_t>(attacker.valuesRead));
    }
    // The session still works after the attack.
    EXPECT_TRUE(WL_PUMP_UNTIL(attacker.Ping(3000, 77), 10000));
    ASSERT_TRUE(attacker.FinishAndDestroy());
    run->packets = attacker.doneCount;
    run->pixelUpdates = attacker.invalidates;
    run->valuesRead = attacker.valuesRead;
    run->good = stats;
}

class Attack : public ::testing::TestWithParam<AttackCase> {
protected:
    void SetUp() override { WL_SKIP_WITHOUT_PEER(GetParam().build); }
};

// The first run fills whatever the host caches (packet pools, the heap's
// high-water mark); a leak shows as growth over the second.
TEST_P(Attack, HostSurvivesKeepsServingAndLeaksNothing) {
    const AttackCase& c = GetParam();
    HOSTILE_REQUIRE_GOOD_GROUP();
    AttackRun first;
    {
        SCOPED_TRACE("first run");
        RunAttack(c, &first);
    }
    if (HasFatalFailure()) return;
    const Resources before = SettledResources();
    AttackRun second;
    {
        SCOPED_TRACE("second run");
        RunAttack(c, &second);
    }
    if (HasFatalFailure()) return;
    Resources after;
    EXPECT_TRUE(FlatSoon(before, &after));
    const GoodGroup::Stats& stats = second.good;
    Figure("attack %s: %u packets; good group %d pings (max %lu ms, %d failed), %d echoes (max "
           "gap %lu ms); %d pixel updates; %d values read; before: %s; after: %s",
           c.mode, second.packets, stats.pings, static_cast<unsigned long>(stats.maxPingMs),
           stats.pingFailures, stats.echoes, static_cast<unsigned long>(stats.maxEchoGapMs),
           second.pixelUpdates, second.valuesRead, Describe(before).c_str(),
           Describe(after).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Attack,
    ::testing::Values(AttackCase{"noise", false, false}, AttackCase{"flood", false, false},
                      AttackCase{"channel", false, false}, AttackCase{"handshake", false, false},
                      AttackCase{"bitmapsize", false, false}, AttackCase{"dirtyrect", true, false},
                      AttackCase{"values", false, true}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.mode); });

// The attacks whose values and sizes a host of another width reads through
// other in-memory layouts, from a worker of the other width.
INSTANTIATE_TEST_SUITE_P(
    PeerPackets, Attack,
    ::testing::Values(AttackCase{"noise", false, false, wltest::WorkerBuild::Peer},
                      AttackCase{"handshake", false, false, wltest::WorkerBuild::Peer},
                      AttackCase{"bitmapsize", false, false, wltest::WorkerBuild::Peer},
                      AttackCase{"dirtyrect", true, false, wltest::WorkerBuild::Peer},
                      AttackCase{"values", false, true, wltest::WorkerBuild::Peer}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.mode); });

// The bitmap mutex held for ever, and a block that never gets TrelmIPC's
// header (made under TrelmIPC's own name for it): the host must not wait for
// either on its window thread, however many 4138 come.
INSTANTIATE_TEST_SUITE_P(
    Stalls, Attack,
    ::testing::Values(AttackCase{"mutexheld", false, false}, AttackCase{"headerless", false, false}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.mode); });

// A worker speaks for another group: the victim, a fresh well-behaved
// group per case, must be untouched.
struct CrossCase {
    const char* mode;
    uint32_t victimGroup;
};

void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.mode; }

class CrossGroup : public ::testing::TestWithParam<CrossCase> {};

TEST_P(CrossGroup, AWorkerCannotSpeakForAnotherGroup) {
    const CrossCase& c = GetParam();
    Host& host = Host::Get();
    host.SetMode("good");
    HostSession victim(c.victimGroup, L"good");
    ASSERT_TRUE(WL_PUMP_UNTIL(victim.Ping(3000, 1), kStartMs));

    host.SetMode(c.mode, kChannelID, "victim=" + std::to_string(c.victimGroup));
    HostSession attacker(kCrossGroup);
    ASSERT_TRUE(WL_PUMP_UNTIL(attacker.done, kStartMs));
    host.PumpFor(200);

    EXPECT_EQ(0, victim.messages[kForgedID]) << "a forged message reached another group's session";
    PingAnswer answer;
    EXPECT_TRUE(victim.Ping(5000, 2, &answer)) << "the victim group no longer reaches its worker";
    EXPECT_EQ(2u, answer.nonce);
    EXPECT_EQ(1u, answer.sessions);
    EXPECT_EQ(0u, answer.unexpected);
    attacker.FinishAndDestroy();
    victim.Destroy();
}

// Messages into the victim's sessions (destinations 1 to 64), a 4137 that
// re-points them, a 4136 that names a false worker for the victim's group.
INSTANTIATE_TEST_SUITE_P(
    Forged, CrossGroup,
    ::testing::Values(CrossCase{"forgemessages", kFirstVictimGroup},
                      CrossCase{"forgehandshake", kFirstVictimGroup + 1},
                      CrossCase{"forgereport", kFirstVictimGroup + 2}),
    [](const ::testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace hostile
