// The figures of docs/reliability.md: each attack for a set time beside the
// well-behaved group, after an idle baseline of the same length, all in
// one run. Not part of the suite (the tests are disabled); run it with
//   wine hostile_tests.exe --gtest_also_run_disabled_tests --gtest_filter='Measure.*'
// WL_MEASURE_SECS sets the length of each run (30 s by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/HostHarness.h"
#include "host/ResourceProbe.h"
#include "host/Scenario.h"
#include "host/WindowProbe.h"

namespace hostile {
namespace {

constexpr size_t kMiB = 1u << 20;

DWORD RunMs() {
    const char* value = std::getenv("WL_MEASURE_SECS");
    const int secs = value != nullptr ? std::atoi(value) : 0;
    return static_cast<DWORD>(secs > 0 ? secs : 30) * 1000;
}

struct Measured {
    WindowProbe::Stats window;
    GoodGroup::Stats good;
    size_t privateBefore = 0;
    size_t heapBefore = 0;
    size_t heapDuring = 0;
};

void Report(const char* what, const Measured& run) {
    Figure("%-12s window latency p99 %6.1f ms, worst %7.1f ms (%zu samples); good group: %d "
           "pings (max %lu ms, %d failed), max echo gap %lu ms; private peak +%zu MiB; heap "
           "held +%zu KiB",
           what, run.window.p99Ms, run.window.worstMs, run.window.samples, run.good.pings,
           static_cast<unsigned long>(run.good.maxPingMs), run.good.pingFailures,
           static_cast<unsigned long>(run.good.maxEchoGapMs),
           (run.window.peakPrivate - std::min(run.window.peakPrivate, run.privateBefore)) / kMiB,
           (run.heapDuring - std::min(run.heapDuring, run.heapBefore)) >> 10);
}

// Memory is reported as growth over the moment before the run.
// One attack: `timed` ones run for the given time themselves; the others
// take what they take at once and hold it while the probe runs.
Measured Attack(const std::string& mode, bool timed, DWORD ms) {
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    Measured run;
    run.heapBefore = SettledResources().heapBytes;
    run.privateBefore = PrivateBytes();
    WindowProbe probe;
    good.BeginWatch();
    probe.Start();
    host.SetMode(mode, kChannelID, "secs=" + std::to_string(ms / 1000));
    HostSession attacker(kAttackGroup);
    host.PumpUntil([&] { return attacker.done || attacker.disconnects > 0; }, ms + 60000);
    if (!timed) host.PumpFor(ms);
    run.window = probe.Stop();
    run.good = good.EndWatch();
    // Walking the heaps holds the window thread: after the probe.
    run.heapDuring = MeasureResources().heapBytes;
    if (attacker.disconnects == 0) attacker.FinishAndDestroy();
    else attacker.Destroy();
    SettledResources();
    return run;
}

TEST(Measure, DISABLED_AttacksBesideAnIdleBaseline) {
    Host& host = Host::Get();
    GoodGroup& good = GoodGroup::Get();
    ASSERT_TRUE(good.Ready());
    const DWORD ms = RunMs();
    Measured idle;
    {
        idle.heapBefore = SettledResources().heapBytes;
        idle.privateBefore = PrivateBytes();
        WindowProbe probe;
        good.BeginWatch();
        probe.Start();
        host.PumpFor(ms);
        idle.window = probe.Stop();
        idle.good = good.EndWatch();
        idle.heapDuring = MeasureResources().heapBytes;
    }
    Report("idle", idle);
    const struct {
        const char* mode;
        bool timed;
    } attacks[] = {{"flood4138", true}, {"flood", false},     {"halfsent", false},
                   {"links", false},    {"takennames", false}, {"crawl", true}};
    for (const auto& attack : attacks) Report(attack.mode, Attack(attack.mode, attack.timed, ms));
}

// Sixty-four groups at once (the good group and 63 more): handshake,
// traffic, quit.
TEST(Measure, DISABLED_SixtyFourGroups) {
    Host& host = Host::Get();
    ASSERT_TRUE(GoodGroup::Get().Ready());
    host.SetMode("good");
    const DWORD start = GetTickCount();
    std::vector<std::unique_ptr<HostSession>> sessions;
    for (uint32_t i = 0; i < 63; ++i) sessions.emplace_back(new HostSession(100 + i, L"good"));
    host.PumpUntil([&] {
        for (const auto& session : sessions)
            if (session->hellos == 0) return false;
        return true;
    }, 180000);
    const DWORD connectedMs = GetTickCount() - start;
    int connected = 0;
    int answered = 0;
    for (const auto& session : sessions) {
        if (session->hellos == 0) continue;
        ++connected;
        if (host.PumpUntil([&] { return session->Ping(1000, 3); }, 10000)) ++answered;
    }
    std::vector<DWORD> pids;
    for (const auto& session : sessions) {
        pids.push_back(session->hello.pid);
        session->Destroy();
    }
    const DWORD quitStart = GetTickCount();
    int gone = 0;
    for (DWORD pid : pids)
        if (host.PumpUntil([&] { return WaitProcessGone(pid, 0); }, 30000)) ++gone;
    Figure("64 groups: %d of 63 more connected in %lu ms, %d answered a ping, %d quit within "
           "%lu ms",
           connected, static_cast<unsigned long>(connectedMs), answered, gone,
           static_cast<unsigned long>(GetTickCount() - quitStart));
}

// A worker that dies right after each handshake, for a minute: the host
// application makes a new stub each time the last one has given up.
TEST(Measure, DISABLED_RelaunchStorm) {
    Host& host = Host::Get();
    const DWORD ms = std::max<DWORD>(RunMs(), 60000);
    const Resources before = SettledResources();
    const int slot = SlotOf(kStormGroup);
    const LONG launchesBefore = host.Control().launches[slot];
    host.SetMode("storm");
    const double cpuBefore = ProcessCpuMs();
    const DWORD start = GetTickCount();
    int stubs = 0;
    Resources peak = before;
    while (GetTickCount() - start < ms) {
        HostSession storm(kStormGroup, L"hostile", true);
        ++stubs;
        host.PumpUntil([&] { return storm.reconnects >= 5 && storm.hellos >= 6; }, 60000);
        host.PumpUntil([&] { return WaitProcessGone(storm.hello.pid, 0); }, 15000);
        const Resources now = MeasureResources();
        if (now.handles > peak.handles) peak.handles = now.handles;
        if (now.threads > peak.threads) peak.threads = now.threads;
    }
    const DWORD wallMs = GetTickCount() - start;
    const double cpuMs = ProcessCpuMs() - cpuBefore;
    Resources after;
    FlatSoon(before, &after);
    Figure("relaunch storm: %ld launches by %d stubs in %lu ms; host processor %.0f ms (%.1f%%); "
           "handles %d, peak %d, after %d; threads %d, peak %d, after %d",
           host.Control().launches[slot] - launchesBefore, stubs, static_cast<unsigned long>(wallMs),
           cpuMs, 100.0 * cpuMs / wallMs, before.handles, peak.handles, after.handles,
           before.threads, peak.threads, after.threads);
}

}  // namespace
}  // namespace hostile
