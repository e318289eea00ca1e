// Workers killed at chosen and at random points: during the handshake,
// inside a synchronous request, holding the bitmap mutex, part-way through a
// frame, and from outside while they stream frames. The host must notice
// each loss, relaunch (at most five reactions per stub), deliver every
// request it queued before a handshake, and leak nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HostHarness.h"
#include "host/Scenario.h"

namespace hostile {
namespace {

constexpr int kChains = 5;             // groups killed in parallel
constexpr int kStubsPerChain = 2;      // fresh stubs go past the five reactions
constexpr int kKillsPerStub = 5;       // the library reacts to five losses per stub
constexpr int kQueuedPerLoss = 2;      // one-way requests queued after each loss
constexpr int kLaunchesPerStub = kKillsPerStub + 1;  // the last one survives
const char kKillKinds[] = {kKillInHandshake, kKillInSync, kKillHoldingMutex, kKillMidFrame,
                           kKillByHost};

// Results of synchronous requests made from helper threads.
struct SyncResults {
    std::mutex lock;
    int calls = 0;
    int succeeded = 0;
    DWORD maxMs = 0;
    std::vector<std::thread> threads;

    void Start(HostSession* session, uint32_t waitMs, uint32_t nonce) {
        threads.emplace_back([this, session, waitMs, nonce] {
            const DWORD start = GetTickCount();
            const bool ok = session->Ping(waitMs, nonce);
            const DWORD spent = GetTickCount() - start;
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            if (ok) ++succeeded;
            maxMs = std::max(maxMs, spent);
        });
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    void Join() {
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    // A test that stops at a failed assertion still joins its callers (a
    // joinable std::thread would end the process instead of the report).
    ~SyncResults() { Join(); }
};

class Chain {
public:
    Chain(uint32_t groupID, uint32_t seed) : group_(groupID), slot_(SlotOf(groupID)) {
        // Each stub meets every kind of kill once, in a seeded order.
        ControlBlock& control = Host::Get().Control();
        uint32_t state = seed * 2654435761u + 1;
        for (int stub = 0; stub < kStubsPerChain; ++stub) {
            std::vector<char> kinds(kKillKinds, kKillKinds + kKillsPerStub);
            for (int i = kKillsPerStub - 1; i > 0; --i) {
                state = state * 1103515245u + 12345u;
                std::swap(kinds[i], kinds[(state >> 16) % (i + 1)]);
            }
            kinds.push_back(kSurvive);
            for (int i = 0; i < kLaunchesPerStub; ++i) {
                plan_.push_back(kinds[i]);
                control.plan[slot_][stub * kLaunchesPerStub + i] = kinds[i];
            }
        }
    }

    // Starts the next stub of this chain; false once all have run.
    bool StartStub(SyncResults* killedSyncs) {
        if (stubsStarted_ == kStubsPerChain) return false;
        ++stubsStarted_;
        killedSyncs_ = killedSyncs;
        stub_.reset(new HostSession(group_, L"hostile", true));
        stub_->onReconnected = [this] { QueueRequests(); };
        stub_->onMessage = [this](uint32_t id) { OnMessage(id); };
        QueueRequests();
        return true;
    }

    // What an application's timers would do: kills that are due, and the
    // end of a stub once its survivor has answered and gone.
    void Poll() {
        if (!stub_) return;
        const DWORD now = GetTickCount();
        if (killPid_ != 0 && static_cast<LONG>(now - killAt_) >= 0) {
            KillProcess(killPid_);
            ++hostKills_;
            killPid_ = 0;
        }
        if (survivorPinged_ && survivorPid_ == 0 && survivors_.Calls() > survivorsBefore_) {
            // Its loss is the stub's sixth: the library must stay silent.
            survivorPid_ = stub_->hello.pid;
            stub_->Send(kFinishID);
        }
        if (survivorPid_ != 0 && WaitProcessGone(survivorPid_, 0)) {
            if (goneAt_ == 0) goneAt_ = now;
            // Time for the disconnect notice to be handled.
            if (now - goneAt_ > 500) EndStub();
        }
    }

    bool Idle() const { return !stub_; }
    void Join() { survivors_.Join(); }

    // Where a chain that did not finish stands, for the failure message.
    std::string Describe() const {
        if (!stub_) return "";
        ControlBlock& control = Host::Get().Control();
        const Hello& hello = stub_->hello;
        std::string text = "group " + std::to_string(group_) + ": stub " +
                           std::to_string(stubsStarted_) + ", launches " +
                           std::to_string(control.launches[slot_]) + ", kills reached " +
                           std::to_string(control.killsReached[slot_]) + ", reconnects " +
                           std::to_string(stub_->reconnects) + ", disconnects " +
                           std::to_string(stub_->disconnects) + ", hellos " +
                           std::to_string(stub_->hellos) + ", last hello pid " +
                           std::to_string(hello.pid) + " launch " + std::to_string(hello.launch) +
                           " plan '" + std::string(1, hello.plannedKill ? hello.plannedKill : '-') +
                           "' (" + (hello.pid != 0 && !WaitProcessGone(hello.pid, 0) ? "alive" : "gone") +
                           ")";
        if (killPid_ != 0) text += ", host kill due for " + std::to_string(killPid_);
        if (survivorPinged_) text += ", survivor pinged";
        if (survivorPid_ != 0) text += ", finish sent";
        return text + "\n" + Host::RecentLog(group_);
    }

    uint32_t Group() const { return group_; }
    int Slot() const { return slot_; }
    const std::vector<int>& ReconnectsPerStub() const { return reconnectsPerStub_; }
    int Disconnects() const { return disconnects_; }
    int BadPixels() const { return badPixels_; }
    const std::string& Violation() const { return violation_; }
    int HostKills() const { return hostKills_; }
    int SurvivorAnswers() { return survivors_.succeeded; }
    int SelfKillsPlanned() const {
        return static_cast<int>(std::count_if(plan_.begin(), plan_.end(), [](char k) {
            return k != kSurvive && k != kKillByHost;
        }));
    }
    int HostKillsPlanned() const {
        return static_cast<int>(std::count(plan_.begin(), plan_.end(), kKillByHost));
    }
    int QueuedSent() const { return nextSeq_; }
    int SentAtOnce() const { return sentAtOnce_; }

private:
    // The stub has no handshake now: these are queued, to go out after the
    // next one completes.
    void QueueRequests() {
        for (int i = 0; i < kQueuedPerLoss && nextSeq_ < kMaxSeq; ++i) {
            if (stub_->Send(kSeqID, {static_cast<uint32_t>(nextSeq_)})) ++sentAtOnce_;
            ++nextSeq_;
        }
    }

    void OnMessage(uint32_t id) {
        if (id == kSyncArmedID) killedSyncs_->Start(stub_.get(), 30000, 5);
        if (id != kHelloID) return;
        stub_->Send(kGoID);
        const Hello& hello = stub_->hello;
        if (hello.plannedKill == kKillByHost) {
            killPid_ = hello.pid;
            killAt_ = GetTickCount() + 50 + (hello.pid * 7919u + hello.launch * 31u) % 400;
        } else if (hello.plannedKill == kSurvive && !survivorPinged_) {
            survivorsBefore_ = survivors_.Calls();
            survivorPinged_ = true;
            survivors_.Start(stub_.get(), 10000, 9);
        }
    }

    void EndStub() {
        survivors_.Join();
        reconnectsPerStub_.push_back(stub_->reconnects);
        disconnects_ += stub_->disconnects;
        badPixels_ += stub_->badInvalidates + stub_->badBitmapSizes;
        if (!stub_->firstViolation.empty() && violation_.empty()) violation_ = stub_->firstViolation;
        stub_.reset();
        survivorPinged_ = false;
        survivorPid_ = 0;
        goneAt_ = 0;
    }

    uint32_t group_;
    int slot_;
    std::vector<char> plan_;
    std::unique_ptr<HostSession> stub_;
    int stubsStarted_ = 0;
    SyncResults* killedSyncs_ = nullptr;
    SyncResults survivors_;
    int survivorsBefore_ = 0;
    bool survivorPinged_ = false;
    DWORD survivorPid_ = 0;
    DWORD goneAt_ = 0;
    int nextSeq_ = 0;
    int sentAtOnce_ = 0;
    DWORD killPid_ = 0;
    DWORD killAt_ = 0;
    int hostKills_ = 0;
    std::vector<int> reconnectsPerStub_;
    int disconnects_ = 0;
    int badPixels_ = 0;
    std::string violation_;
};

TEST(Faults, FiftyKillsAreNoticedRelaunchedAndLeakNothing) {
    Host& host = Host::Get();
    HOSTILE_REQUIRE_GOOD_GROUP();
    GoodGroup& good = GoodGroup::Get();
    host.SetMode("kill");

    std::vector<std::unique_ptr<Chain>> chains;
    for (int i = 0; i < kChains; ++i)
        chains.emplace_back(new Chain(kFirstKillGroup + i, 17 + i));
    SyncResults killedSyncs;

    const Resources start = SettledResources();
    Resources afterFirstRound;
    good.BeginWatch();
    struct WatchEnd {
        GoodGroup& good;
        ~WatchEnd() { good.EndWatch(); }
    } watchEnd{good};
    const DWORD began = GetTickCount();
    for (int round = 0; round < kStubsPerChain; ++round) {
        for (auto& chain : chains) ASSERT_TRUE(chain->StartStub(&killedSyncs));
        const ::testing::AssertionResult ended = wltest::PumpUntil(
            "every chain idle", [&] {
                bool idle = true;
                for (auto& chain : chains) {
                    chain->Poll();
                    idle = idle && chain->Idle();
                }
                return idle;
            },
            120000);
        std::string stalled;
        for (auto& chain : chains) stalled += chain->Describe();
        ASSERT_TRUE(ended) << "round " << round << " did not finish:\n" << stalled;
        // The groups' quit timers (5000 ms) fire before the measurement.
        host.PumpFor(5500);
        killedSyncs.Join();
        if (round == 0) afterFirstRound = SettledResources();
    }
    const DWORD spent = GetTickCount() - began;
    const GoodGroup::Stats stats = good.EndWatch();
    Resources end;
    const ::testing::AssertionResult flat = FlatSoon(afterFirstRound, &end);

    ControlBlock& control = host.Control();
    int kills = 0;
    int launches = 0;
    for (auto& chain : chains) {
        SCOPED_TRACE("group " + std::to_string(chain->Group()));
        const int slot = chain->Slot();
        // Each loss was noticed and answered with a relaunch, five per stub,
        // and the sixth loss (the survivor's) with nothing.
        EXPECT_EQ(std::vector<int>(kStubsPerChain, kKillsPerStub), chain->ReconnectsPerStub());
        EXPECT_EQ(0, chain->Disconnects());
        EXPECT_EQ(kStubsPerChain * kLaunchesPerStub, control.launches[slot]);
        EXPECT_EQ(chain->SelfKillsPlanned(), control.killsReached[slot]);
        EXPECT_EQ(chain->HostKillsPlanned(), chain->HostKills());
        // Every request queued while the stub had no worker arrived once, in order.
        EXPECT_EQ(0, chain->SentAtOnce());
        for (int seq = 0; seq < chain->QueuedSent(); ++seq)
            EXPECT_EQ(1, control.seqSeen[slot][seq]) << "queued request " << seq;
        EXPECT_EQ(0, control.seqOrderErrors[slot]);
        EXPECT_EQ(0, chain->BadPixels()) << chain->Violation();
        EXPECT_EQ(kStubsPerChain, chain->SurvivorAnswers());
        kills += control.killsReached[slot] + chain->HostKills();
        launches += control.launches[slot];
    }
    EXPECT_EQ(kChains * kStubsPerChain * kKillsPerStub, kills);
    // Synchronous requests to a worker that died inside them failed, at once.
    EXPECT_EQ(kChains * kStubsPerChain, killedSyncs.calls);
    EXPECT_EQ(0, killedSyncs.succeeded);
    EXPECT_LT(killedSyncs.maxMs, 10000u);
    EXPECT_EQ(0, stats.pingFailures);
    const std::vector<DWORD> live = LiveWorkers({good.Session().hello.pid});
    EXPECT_TRUE(live.empty()) << DescribeWorkers(live);
    EXPECT_TRUE(flat) << "growth over the second " << kills / 2 << " kills";
    Figure("faults: %d kills (%d launches) in %lu ms, all noticed; syncs into dying workers: %d, "
           "failed after at most %lu ms; good group %d pings (%d failed, max %lu ms), %d echoes "
           "(max gap %lu ms)",
           kills, launches, static_cast<unsigned long>(spent), killedSyncs.calls,
           static_cast<unsigned long>(killedSyncs.maxMs), stats.pings, stats.pingFailures,
           static_cast<unsigned long>(stats.maxPingMs), stats.echoes,
           static_cast<unsigned long>(stats.maxEchoGapMs));
    Figure(
        "faults: launches tried again after a passing failure: %d; workers' pids held by "
        "later processes: %d",
        Host::CountLog("could not be started yet"), ReusedWorkerPids());
    Figure("faults resources: start: %s; after %d kills: %s; after %d kills: %s",
           Describe(start).c_str(), kills / 2, Describe(afterFirstRound).c_str(), kills,
           Describe(end).c_str());
}

// A worker that dies before it has said anything to the host (a crash in
// its start-up) leaves no disconnect for the transport to report: the host
// must notice the process's end itself, and relaunch as for any loss, five
// times and no more.
TEST(Faults, WorkerDyingBeforeItReportsIsNoticed) {
    Host& host = Host::Get();
    host.SetMode("silentdeath");
    const int slot = SlotOf(kSilentGroup);
    const LONG launchesBefore = host.Control().launches[slot];
    HostSession stub(kSilentGroup, L"hostile", true);
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(kKillsPerStub, stub.reconnects, 2 * kStartMs))
        << "noticed " << stub.reconnects << " of " << kKillsPerStub << " silent deaths";
    // The last relaunch comes after the longest spacing (800 ms).
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(kKillsPerStub + 1, host.Control().launches[slot] - launchesBefore,
                                 2 * kStartMs));
    host.PumpFor(1500);
    EXPECT_EQ(kKillsPerStub, stub.reconnects);
    EXPECT_EQ(0, stub.disconnects);
    EXPECT_EQ(kKillsPerStub + 1, host.Control().launches[slot] - launchesBefore);
    stub.Destroy();
}

}  // namespace
}  // namespace hostile
