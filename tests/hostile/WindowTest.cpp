// What a worker can make the host's window thread do for each packet it
// sends: the application's handler, a shared bitmap opened and copied, the
// handshakes started again. Measured as an application feels it: a message
// posted to the window thread every 20 ms, timed from post to handling,
// during the attack and the drain of its backlog; beside it the good group
// keeps being served, memory stays bounded, and a group launched in the
// middle of the attack completes its handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "host/HostHarness.h"
#include "host/Scenario.h"
#include "host/WindowProbe.h"

namespace hostile {
namespace {

constexpr size_t kMiB = 1u << 20;
// What an application may expect of its window thread, whatever a worker does.
constexpr double kP99Ms = 100;
constexpr double kWorstMs = 250;
// A group launched during the attack: from its stub to its worker's hello.
constexpr DWORD kLateGroupMs = 5000;
// The good group's echoes are not held behind the attacker's backlog either.
constexpr DWORD kEchoGapMs = 5000;

struct WindowCase {
    const char* name;
    const char* mode;
    // Memory the attack may legitimately make the host hold: the image the
    // worker announces, copied into the stub's own bitmap.
    size_t imageBytes;
    uint32_t lateGroup;  // a group of its own per case
    // What the application's handler spends on each of the attacker's
    // packets: a slow handler makes the attacker's backlog long in time,
    // so that whatever waits behind it shows.
    int handlerMicros = 0;
    const char* extra = "";  // more of the worker's configuration
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// The application's own work on a packet, on the window thread.
void Work(int micros) {
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const LONGLONG ticks = frequency.QuadPart * micros / 1000000;
    do {
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < ticks);
}

// How long each attack runs: 4 s, or WL_WINDOW_SECS (for longer measuring runs).
std::string AttackSeconds() {
    const char* value = std::getenv("WL_WINDOW_SECS");
    const int secs = value != nullptr ? std::atoi(value) : 0;
    return "secs=" + std::to_string(secs > 0 ? secs : 4);
}

class WindowThread : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowThread, StaysResponsiveWhileAWorkerFloodsIt) {
    const WindowCase& c = GetParam();
    HOSTILE_REQUIRE_GOOD_GROUP();
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    const Resources before = SettledResources();
    const size_t privateBefore = PrivateBytes();

    WindowProbe probe;
    good.BeginWatch();
    probe.Start();
    host.SetMode(c.mode, kChannelID, AttackSeconds() + " " + c.extra);
    HostSession attacker(kAttackGroup);
    if (c.handlerMicros != 0)
        attacker.onMessage = [&](uint32_t id) {
            if (id == kFloodID) Work(c.handlerMicros);
        };
    const bool started = host.PumpUntil([&] { return attacker.hellos > 0; }, kStartMs);
    // In the middle of the attack, a new group.
    host.PumpFor(1000);
    host.SetMode("good");
    const DWORD lateStart = GetTickCount();
    HostSession late(c.lateGroup, L"good");
    DWORD lateMs = 0;
    const auto noteLate = [&] {
        if (late.hellos > 0 && lateMs == 0) lateMs = std::max<DWORD>(1, GetTickCount() - lateStart);
        return late.hellos > 0;
    };
    // To the end of the attack, then until the late group is through.
    const bool attackEnded = host.PumpUntil([&] {
        noteLate();
        return attacker.done || attacker.disconnects > 0;
    }, 90000);
    const bool lateConnected = host.PumpUntil(noteLate, 30000);
    // After the attack, while what it queued is handled.
    host.PumpFor(1000);
    const WindowProbe::Stats window = probe.Stop();
    const GoodGroup::Stats stats = good.EndWatch();

    ASSERT_TRUE(started) << "the attacker never said hello";
    EXPECT_TRUE(attackEnded && attacker.done) << "the attacker was lost or never finished";
    EXPECT_LE(window.p99Ms, kP99Ms) << window.samples << " samples, worst " << window.worstMs;
    EXPECT_LE(window.worstMs, kWorstMs) << window.samples << " samples, p99 " << window.p99Ms;
    EXPECT_EQ(0, stats.pingFailures);
    EXPECT_LE(stats.maxEchoGapMs, kEchoGapMs) << "the good group's echoes waited behind the attack";
    EXPECT_TRUE(lateConnected) << "the late group never connected";
    EXPECT_LE(lateMs, kLateGroupMs) << "the late group's handshake waited behind the attack";
    const size_t grown = window.peakPrivate - std::min(window.peakPrivate, privateBefore);
    EXPECT_LE(grown, 96 * kMiB + c.imageBytes) << "private bytes at peak";

    EXPECT_TRUE(host.PumpUntil([&] { return late.Ping(1000, 3); }, 10000));
    const DWORD latePid = late.hello.pid;
    late.Destroy();
    EXPECT_TRUE(attacker.FinishAndDestroy());
    EXPECT_TRUE(host.PumpUntil([&] { return WaitProcessGone(latePid, 0); }, 30000));
    // Handles, threads and views back; memory was bounded at its peak above
    // (the first flood of a run also fills the packet pools for good).
    Resources after = SettledResources();
    for (int i = 0; i < 10 && (after.handles > before.handles + kHandleSlack ||
                               after.mappedViews > before.mappedViews);
         ++i) {
        host.PumpFor(500);
        after = MeasureResources();
    }
    EXPECT_LE(after.handles, before.handles + kHandleSlack) << Describe(after);
    EXPECT_LE(after.threads, before.threads + kThreadSlack) << Describe(after);
    EXPECT_LE(after.mappedViews, before.mappedViews) << Describe(after);
    Figure("window %s: %u packets; window latency p99 %.1f ms, worst %.1f ms (%zu samples); "
           "late group's hello after %lu ms; good group %d pings (%d failed), max echo gap %lu "
           "ms; private peak +%zu MiB",
           c.name, attacker.doneCount, window.p99Ms, window.worstMs, window.samples,
           static_cast<unsigned long>(lateMs), stats.pings, stats.pingFailures,
           static_cast<unsigned long>(stats.maxEchoGapMs), grown / kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, WindowThread,
    ::testing::Values(WindowCase{"appflood", "appflood", 0, 90},
                      WindowCase{"flood4138", "flood4138", 0, 91},
                      WindowCase{"alt4138", "alt4138", 0, 92},
                      WindowCase{"bigalt", "bigalt", size_t(8191) * 8191 * 4, 93},
                      WindowCase{"rep4136", "rep4136", 0, 94},
                      // An application that spends 250 us on each packet:
                      // what the host has queued of the attacker's (its
                      // 16 MiB, some 15,000 packets) takes seconds to
                      // handle, and the late group's handshake and the good
                      // group's echoes must not wait behind it. 40,000
                      // packets keep the queue full to the end of the
                      // handshake, and the whole backlog within 10 s.
                      WindowCase{"slowapp", "appflood", 0, 95, 250, "packets=40000"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostile
