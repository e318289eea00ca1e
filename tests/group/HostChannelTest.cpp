// The host channel: registration into groups, launches, the worker's report,
// quitting and terminating workers, and lost workers.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GroupTestSupport.h"
#include "channel/ChannelThread.h"
#include "group/CommandLine.h"
#include "group/WorkerLaunch.h"
#include "manager/ChannelManager.h"
#include "serialize/MessageIds.h"
#include "support/ChildProcess.h"

using grouptest::AddClient;
using grouptest::Dispatch;
using grouptest::HostHandler;
using grouptest::LogCapture;
using grouptest::PacketBytes;
using grouptest::ProbeClient;
using grouptest::PumpFor;
using grouptest::UniqueName;
using wl::ProcessState;

// A worker that ends before it has said anything to the host.
WL_CHILD_MAIN(quitter) { return 3; }

// Stands in for a worker that never reports: the tests only need a process.
WL_CHILD_MAIN(sleeper) {
    Sleep(30000);
    return 0;
}

namespace {

const wchar_t kMissingWorker[] = L"no_such_worker.exe";

std::string Line(const char* text, uint32_t groupID) {
    return std::string(text) + ". groupID is " + std::to_string(groupID);
}

std::string EmptyLine(uint32_t groupID) {
    return "IPCChannelClient::CreateSession()  the group's first session. groupID is " +
           std::to_string(groupID);
}

std::string InitLine(uint32_t groupID, uint32_t id) {
    return "SessionHandler::InitSession(). groupID is " + std::to_string(groupID) + "; id is " +
           std::to_string(id);
}

// A running child process and a second handle to it that the channel may own.
struct Worker {
    Worker() {
        EXPECT_TRUE(child.Start("sleeper"));
        DuplicateHandle(GetCurrentProcess(), child.Handle(), GetCurrentProcess(), &forChannel, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    }
    bool Ended(DWORD timeoutMs = 5000) { return child.Wait(timeoutMs) != -1; }
    wltest::ChildProcess child;
    HANDLE forChannel = nullptr;
};

bool HandleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

bool QuitTimerArmed(ProbeClient* channel, uint32_t groupID) {
    return channel->QuitArmed(groupID);
}

// Each test has a host channel of its own, kept in the ChannelManager as
// the exports keep it, and the library's log lines from the channel's
// creation on.
class HostChannel : public grouptest::ChannelSlotTest<10, 30> {
protected:
    void SetUp() override {
        ChannelSlotTest::SetUp();
        if (HasFatalFailure()) return;
        channel = AddClient(id, UniqueName("hc"));
        ASSERT_NE(nullptr, channel);
        log.Clear();
    }

    ProbeClient* channel = nullptr;
    LogCapture log;
};

TEST_F(HostChannel, RefusesWithoutChangingAnything) {
    EXPECT_FALSE(channel->CreateSession(nullptr));

    // The documented limit of group ids.
    HostHandler wide(id, 16777216, nullptr, kMissingWorker);
    EXPECT_FALSE(channel->CreateSession(&wide));
    EXPECT_FALSE(channel->HasGroup(16777216));
    HostHandler widest(id, 0xFFFFFFFFu, nullptr, kMissingWorker);
    EXPECT_FALSE(channel->CreateSession(&widest));

    // Only the channel's own thread registers.
    HostHandler h(id, 4, nullptr, kMissingWorker);
    bool result = true;
    std::thread other([&] { result = channel->CreateSession(&h); });
    other.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(channel->HasGroup(4));
    EXPECT_EQ(0, channel->queued);
    EXPECT_TRUE(log.Lines().empty());

    // Registered once; the same handler again changes nothing.
    HostHandler top(id, 16777215, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&top));
    EXPECT_TRUE(channel->CreateSession(&h));
    EXPECT_FALSE(channel->CreateSession(&h));
    EXPECT_EQ(2, channel->queued);
    EXPECT_EQ(1u, channel->SessionCount(4));
    EXPECT_EQ(1, log.Count(EmptyLine(4)));
    EXPECT_EQ(1, log.Count(EmptyLine(16777215)));
}

TEST_F(HostChannel, OneLaunchPerIdleGroupAndAFailedLaunchGoesIdle) {
    HostHandler first(id, 1, nullptr, kMissingWorker);
    HostHandler second(id, 1, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&first));
    EXPECT_EQ(ProcessState::Launching, channel->State(1));
    EXPECT_TRUE(channel->CreateSession(&second));
    EXPECT_EQ(1, channel->queued);
    EXPECT_EQ(1, log.Count(EmptyLine(1)));
    EXPECT_EQ(2u, channel->SessionCount(1));

    const std::string failed = Line("IPCChannelClient::OnCreateProcessFailed()", 1);
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1, log.Count(failed), 10000));
    EXPECT_EQ(ProcessState::Idle, channel->State(1));
    EXPECT_EQ(nullptr, channel->Process(1));
    EXPECT_EQ(2u, channel->SessionCount(1));
    EXPECT_TRUE(WL_POLL_UNTIL(channel->GetTaskRunner().use_count() == 1, 5000))
        << "the launch let its record go";

    // The handlers stay; the next registration finds the group Idle and retries.
    HostHandler third(id, 1, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&third));
    EXPECT_EQ(2, channel->queued);
    EXPECT_EQ(1, log.Count(EmptyLine(1)));
}

TEST_F(HostChannel, ARefusedWorkItemIsAFailedLaunch) {
    channel->refuseQueue = true;
    HostHandler h(id, 2, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&h));
    EXPECT_EQ(ProcessState::Idle, channel->State(2));
    EXPECT_EQ(1, log.Count(Line("IPCChannelClient::OnCreateProcessFailed()", 2)));
    EXPECT_TRUE(WL_POLL_UNTIL(channel->GetTaskRunner().use_count() == 1, 5000))
        << "the launch let its record go";

    channel->refuseQueue = false;
    HostHandler again(id, 2, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&again));
    EXPECT_EQ(ProcessState::Launching, channel->State(2));
    EXPECT_EQ(1, channel->queued);
}

TEST_F(HostChannel, TheWorkersReportStartsEveryHandshakeInIdOrder) {
    HostHandler low(id, 6, nullptr, kMissingWorker);
    HostHandler high(id, 6, nullptr, kMissingWorker);
    ASSERT_LT(low.GetID(), high.GetID());
    EXPECT_TRUE(channel->CreateSession(&high));
    EXPECT_TRUE(channel->CreateSession(&low));
    channel->GetTransport().SetDisconnectedNames({"w_6", "other", "w_6"});

    const std::string name = "w_6";
    EXPECT_TRUE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 6,
                                               wl::kInitProcessCompleteID, &name)));
    EXPECT_EQ(ProcessState::Ready, channel->State(6));
    EXPECT_EQ("w_6", channel->PeerName(6));
    const std::vector<std::string> inits = log.Starting("SessionHandler::InitSession()");
    ASSERT_EQ(2u, inits.size());
    EXPECT_EQ(InitLine(6, low.GetID()), inits[0]);
    EXPECT_EQ(InitLine(6, high.GetID()), inits[1]);
    EXPECT_EQ(1, log.Count(Line("IPCChannelClient::OnInitProcessComplete()", 6)));
    // Only the first occurrence leaves the list of disconnected peers.
    EXPECT_EQ((std::deque<std::string>{"other", "w_6"}),
              channel->GetTransport().DisconnectedNames());

    // A handler that joins a Ready group starts its handshake at once.
    HostHandler late(id, 6, nullptr, kMissingWorker);
    EXPECT_TRUE(channel->CreateSession(&late));
    EXPECT_EQ(1, log.Count(InitLine(6, late.GetID())));
    EXPECT_EQ(1, channel->queued);
}

TEST_F(HostChannel, ChannelMessagesAndLateReports) {
    HostHandler h(id, 8, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&h));

    // For a group the channel does not know: consumed, nothing changes.
    const std::string stranger = "w_x";
    EXPECT_TRUE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 99,
                                               wl::kInitProcessCompleteID, &stranger)));
    EXPECT_FALSE(channel->HasGroup(99));

    // Not addressed to the channel, or another id: left whole for the handlers.
    int32_t remaining = 0;
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(5, 8, wl::kInitProcessCompleteID, &stranger),
                          &remaining));
    EXPECT_EQ(4 + 4 + 3, remaining);
    EXPECT_FALSE(Dispatch(*channel, PacketBytes(wl::kChannelDestID, 8, 4999), &remaining));
    EXPECT_EQ(4, remaining);
    EXPECT_EQ(ProcessState::Launching, channel->State(8));

    // A name that cannot be read counts as empty.
    std::vector<uint8_t> cut = PacketBytes(wl::kChannelDestID, 8, wl::kInitProcessCompleteID,
                                           &stranger);
    cut.resize(cut.size() - 1);
    EXPECT_TRUE(Dispatch(*channel, cut));
    EXPECT_EQ(ProcessState::Ready, channel->State(8));
    EXPECT_EQ("", channel->PeerName(8));

    // The launch reports after the worker did: the handle is kept, Ready stays.
    Worker worker;
    channel->OnCreateProcessFinished(8, wl::ScopedHandle(worker.forChannel));
    EXPECT_EQ(ProcessState::Ready, channel->State(8));
    EXPECT_EQ(worker.forChannel, channel->Process(8));
    EXPECT_EQ(1, log.Count(Line("IPCChannelClient::OnCreateProcessFinished()", 8)));

    // Reports for unknown groups do nothing.
    channel->OnCreateProcessFinished(77, wl::ScopedHandle());
    channel->OnCreateProcessFailed(77, 0);
    EXPECT_FALSE(channel->HasGroup(77));
    EXPECT_EQ(0, log.Count(Line("IPCChannelClient::OnCreateProcessFinished()", 77)));
}

TEST_F(HostChannel, TheLastSessionArmsTheQuitTimerAndANewOneDisarmsIt) {
    HostHandler a(id, 3, nullptr, kMissingWorker);
    HostHandler b(id, 3, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&a));
    ASSERT_TRUE(channel->CreateSession(&b));
    channel->SetState(3, ProcessState::Ready);

    const auto destroyLine = [](uint32_t id) {
        return "IPCChannelClient::DestroySession(). groupID is 3; id is " + std::to_string(id);
    };
    channel->DestroySession(3, a.GetID());
    EXPECT_EQ(1, log.Count(destroyLine(a.GetID())));
    EXPECT_FALSE(QuitTimerArmed(channel, 3));
    channel->DestroySession(3, b.GetID());
    EXPECT_TRUE(QuitTimerArmed(channel, 3));

    // Again on the empty group: logged again, timer armed again.
    channel->DestroySession(3, b.GetID());
    EXPECT_EQ(2, log.Count(destroyLine(b.GetID())));
    EXPECT_TRUE(QuitTimerArmed(channel, 3));
    channel->DestroySession(3, 12345);
    EXPECT_EQ(1, log.Count(destroyLine(12345)));
    channel->DestroySession(44, 1);  // no such group: nothing
    EXPECT_EQ(0, log.Count("IPCChannelClient::DestroySession(). groupID is 44; id is 1"));

    // A session within the delay cancels the quit and reuses the Ready worker.
    channel->DestroySession(3, b.GetID());
    EXPECT_TRUE(channel->CreateSession(&a));
    EXPECT_FALSE(QuitTimerArmed(channel, 3));
    EXPECT_EQ(ProcessState::Ready, channel->State(3));
    EXPECT_EQ(1, log.Count(InitLine(3, a.GetID())));
    EXPECT_EQ(1, channel->queued);

    // From another thread the delay is armed on the channel's thread.
    std::thread other([&] { channel->DestroySession(3, a.GetID()); });
    other.join();
    EXPECT_FALSE(QuitTimerArmed(channel, 3));
    EXPECT_TRUE(WL_PUMP_UNTIL(QuitTimerArmed(channel, 3), 5000));
}

TEST_F(HostChannel, QuitSendsAndHandsTheProcessToTheKillTimer) {
    HostHandler h(id, 9, nullptr, kMissingWorker);
    HostHandler idle(id, 10, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&h));
    ASSERT_TRUE(channel->CreateSession(&idle));

    Worker worker;
    channel->SetProcess(9, worker.forChannel);
    channel->SetState(9, ProcessState::Ready);
    EXPECT_TRUE(channel->QuitGroupProcess(9));
    EXPECT_EQ(1, log.Count("IPCChannelClient  the idle worker was asked to quit. groupID is 9"));
    EXPECT_EQ(ProcessState::Idle, channel->State(9));
    EXPECT_EQ(INVALID_HANDLE_VALUE, channel->Process(9));
    EXPECT_EQ(1u, channel->GetPendingKillCount());
    EXPECT_TRUE(HandleIsOpen(worker.forChannel));
    EXPECT_FALSE(worker.Ended(0));

    // The kill delay's task carries a ticket, the channel's first here.
    const uint64_t ticket = 1;
    channel->RunKillTicket(ticket + 1);  // unknown: nothing
    EXPECT_FALSE(worker.Ended(0));
    channel->RunKillTicket(ticket);
    EXPECT_TRUE(worker.Ended());
    EXPECT_FALSE(HandleIsOpen(worker.forChannel));
    EXPECT_EQ(0u, channel->GetPendingKillCount());
    channel->RunKillTicket(ticket);  // once only

    // Without a live handle: still sent and Idle, but no log and no timer.
    channel->SetState(10, ProcessState::Launching);
    EXPECT_FALSE(channel->QuitGroupProcess(10));
    EXPECT_EQ(ProcessState::Idle, channel->State(10));
    EXPECT_EQ(INVALID_HANDLE_VALUE, channel->Process(10));
    EXPECT_FALSE(channel->QuitGroupProcess(10));
    EXPECT_EQ(0, log.Count("IPCChannelClient  the idle worker was asked to quit. groupID is 10"));
    EXPECT_FALSE(channel->QuitGroupProcess(55));
    EXPECT_EQ(0u, channel->GetPendingKillCount());
}

TEST_F(HostChannel, TerminatingAGroupsProcess) {
    HostHandler h(id, 1, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&h));

    const HANDLE none[] = {nullptr, INVALID_HANDLE_VALUE};
    for (HANDLE empty : none) {
        channel->SetProcess(1, empty);
        channel->SetState(1, ProcessState::Created);
        EXPECT_FALSE(channel->TerminateGroupProcess(1));
        EXPECT_EQ(ProcessState::Idle, channel->State(1));
    }
    EXPECT_FALSE(channel->TerminateGroupProcess(2));

    Worker running;
    channel->SetProcess(1, running.forChannel);
    EXPECT_FALSE(channel->TerminateGroupProcess(1));
    EXPECT_TRUE(running.Ended());
    EXPECT_EQ(0, running.child.Wait(0));
    EXPECT_FALSE(HandleIsOpen(running.forChannel));
    EXPECT_EQ(INVALID_HANDLE_VALUE, channel->Process(1));

    Worker ended;
    ended.child.Kill();
    channel->SetProcess(1, ended.forChannel);
    EXPECT_TRUE(channel->TerminateGroupProcess(1));
    EXPECT_EQ(99, ended.child.Wait(0));  // ended by itself: not terminated again
    EXPECT_FALSE(HandleIsOpen(ended.forChannel));

    EXPECT_FALSE(wl::TerminateProcessHandle(nullptr));
    EXPECT_FALSE(wl::TerminateProcessHandle(INVALID_HANDLE_VALUE));
}

TEST_F(HostChannel, ASessionForAnEmptyCreatedGroupReplacesItsWorker) {
    HostHandler a(id, 5, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&a));
    ASSERT_EQ(1, channel->queued);
    channel->SetState(5, ProcessState::Created);

    // With sessions left the worker is kept and the handler only registered.
    HostHandler b(id, 5, nullptr, kMissingWorker);
    Worker kept;
    channel->SetProcess(5, kept.forChannel);
    EXPECT_TRUE(channel->CreateSession(&b));
    EXPECT_EQ(1, channel->queued);
    EXPECT_EQ(ProcessState::Created, channel->State(5));
    EXPECT_FALSE(kept.Ended(0));

    // Emptied, then a new session: the silent worker goes, a new one is launched.
    channel->DestroySession(5, a.GetID());
    channel->DestroySession(5, b.GetID());
    EXPECT_TRUE(channel->CreateSession(&a));
    EXPECT_TRUE(kept.Ended());
    EXPECT_FALSE(HandleIsOpen(kept.forChannel));
    EXPECT_EQ(2, channel->queued);
    EXPECT_EQ(ProcessState::Launching, channel->State(5));
    EXPECT_FALSE(QuitTimerArmed(channel, 5));
}

TEST_F(HostChannel, ALostWorkerIsEndedAndItsHandlersRelaunchOnce) {
    std::vector<std::unique_ptr<HostHandler>> group1;
    for (int i = 0; i < 3; ++i) {
        group1.emplace_back(new HostHandler(id, 1, nullptr, kMissingWorker));
        group1.back()->onPeerLost = [this](HostHandler* h) { channel->CreateSession(h); };
        ASSERT_TRUE(channel->CreateSession(group1.back().get()));
    }
    HostHandler other(id, 2, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&other));
    ASSERT_EQ(2, channel->queued);
    channel->SetState(1, ProcessState::Ready);
    channel->SetState(2, ProcessState::Ready);
    channel->SetPeerName(1, "w_shared");
    channel->SetPeerName(2, "w_shared");
    Worker worker;
    channel->SetProcess(1, worker.forChannel);

    channel->OnDisconnect("w_nobody");
    EXPECT_FALSE(worker.Ended(0));
    EXPECT_EQ(0, group1[0]->peerLost);

    // Only the lower group id has its worker ended and its handlers told;
    // the other group's worker of that name must still be heard of.
    channel->GetTransport().SetDisconnectedNames({"w_shared"});
    log.Clear();
    channel->OnDisconnect("w_shared");
    EXPECT_TRUE(worker.Ended());
    EXPECT_FALSE(HandleIsOpen(worker.forChannel));
    for (const auto& h : group1) EXPECT_EQ(1, h->peerLost);
    EXPECT_EQ(0, other.peerLost);
    EXPECT_EQ(ProcessState::Ready, channel->State(2));

    // Every handler registered again, with exactly one new launch.
    EXPECT_EQ(3, channel->queued);
    EXPECT_EQ(1, log.Count(EmptyLine(1)));
    EXPECT_EQ(3u, channel->SessionCount(1));
    EXPECT_EQ(ProcessState::Launching, channel->State(1));
    // The lost worker's name is not the group's any more: a later process
    // may hold it.
    EXPECT_EQ("", channel->PeerName(1));
    EXPECT_EQ("w_shared", channel->PeerName(2));
    EXPECT_TRUE(channel->GetTransport().DisconnectedNames().empty());
    EXPECT_FALSE(QuitTimerArmed(channel, 1));

    // The same name again: now group 2's worker.
    channel->OnDisconnect("w_shared");
    EXPECT_EQ(1, other.peerLost);
    EXPECT_EQ(1, group1[0]->peerLost);
}

// A worker's name outlives it: the system hands its pid on (Wine too, a few
// hundred processes and threads later), and a worker is named after its pid;
// or another process claims the name once it is free. A group whose worker
// reported a name that a lost worker of another group once had is served as
// any other, and the end of one of them is taken for that one's.
TEST_F(HostChannel, ANameThatALostWorkerHadIsANewWorkersOwn) {
    HostHandler first(id, 3, nullptr, kMissingWorker);
    HostHandler second(id, 7, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&first));
    ASSERT_TRUE(channel->CreateSession(&second));
    // The real launches of a missing executable fail first.
    ASSERT_TRUE(WL_PUMP_UNTIL(
        channel->State(3) == ProcessState::Idle && channel->State(7) == ProcessState::Idle, 10000));
    Worker dead;
    channel->SetProcess(3, dead.forChannel);
    ASSERT_TRUE(channel->OnInitProcessComplete(3, "w_reused"));
    channel->OnDisconnect("w_reused");
    ASSERT_EQ(1, first.peerLost);

    // Group 7's report of the name, ahead of its launch's 1283, is taken.
    const std::string name = "w_reused";
    const std::vector<uint8_t> report =
        PacketBytes(wl::kChannelDestID, 7, wl::kInitProcessCompleteID, &name);
    EXPECT_TRUE(channel->AcceptsPacketFrom(7, static_cast<uint32_t>(wl::kChannelDestID),
                                           report.data(), static_cast<uint32_t>(report.size()),
                                           name, GetCurrentProcessId()));
    EXPECT_TRUE(Dispatch(*channel, report));
    EXPECT_EQ(ProcessState::Ready, channel->State(7));
    // Packets of that name are group 7's; group 3 has no worker to take them.
    const std::vector<uint8_t> session = PacketBytes(5, 3, 5001);
    EXPECT_FALSE(channel->AcceptsPacketFrom(
        3, 5, session.data(), static_cast<uint32_t>(session.size()), name, GetCurrentProcessId()));

    // Group 3's next worker reports the same name too, before group 7's end
    // is handled (the pid of group 7's worker went on to it): the end is
    // taken for the group whose process has ended.
    Worker running;
    Worker ended;
    channel->SetProcess(3, running.forChannel);
    channel->SetState(3, ProcessState::Ready);
    channel->SetPeerName(3, "w_reused");
    channel->SetProcess(7, ended.forChannel);
    ended.child.Kill();
    ASSERT_TRUE(ended.Ended());
    channel->OnDisconnect("w_reused");
    EXPECT_EQ(1, second.peerLost);
    EXPECT_EQ(1, first.peerLost);
    EXPECT_FALSE(running.Ended(0));
    EXPECT_EQ("w_reused", channel->PeerName(3));
}

// A worker asked to quit disconnects some time later. By then a new session
// may have started the group's next worker: the old worker's end must neither
// end that launch nor tell the session, or the group gets two workers and one
// of their handles leaks.
TEST_F(HostChannel, AQuitWorkersDisconnectLeavesTheNextWorkerAlone) {
    HostHandler first(id, 4, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&first));
    channel->SetState(4, ProcessState::Ready);
    channel->SetPeerName(4, "w_old");
    channel->DestroySession(4, first.GetID());
    channel->QuitGroupProcess(4);

    HostHandler next(id, 4, nullptr, kMissingWorker);
    next.onPeerLost = [this](HostHandler* h) { channel->CreateSession(h); };
    const int launches = channel->queued;
    ASSERT_TRUE(channel->CreateSession(&next));
    EXPECT_EQ(launches + 1, channel->queued);
    Worker newWorker;
    channel->SetProcess(4, newWorker.forChannel);
    channel->SetState(4, ProcessState::Created);

    channel->OnDisconnect("w_old");
    EXPECT_EQ(0, next.peerLost);
    EXPECT_EQ(ProcessState::Created, channel->State(4));
    EXPECT_FALSE(newWorker.Ended(0));
    EXPECT_EQ(launches + 1, channel->queued);

    // Once the new worker reports, its own disconnect is a lost worker again.
    EXPECT_TRUE(channel->OnInitProcessComplete(4, "w_new"));
    channel->OnDisconnect("w_new");
    EXPECT_EQ(1, next.peerLost);
    EXPECT_TRUE(newWorker.Ended());
    EXPECT_EQ(launches + 2, channel->queued);
}

// The transport reports only peers that have spoken: a worker that dies in
// its start-up would leave its sessions waiting for ever. The host watches
// the process until the worker reports.
TEST_F(HostChannel, AWorkerThatEndsBeforeItReportsIsLost) {
    HostHandler h(id, 6, nullptr, kMissingWorker);
    h.onPeerLost = [this](HostHandler* handler) { channel->CreateSession(handler); };
    // The real launch of a missing executable fails; the tests hand the
    // channel processes of their own as if a launch had made them.
    auto launchFailed = [&] {
        return WL_PUMP_UNTIL_EQ(ProcessState::Idle, channel->State(6), 10000);
    };
    ASSERT_TRUE(channel->CreateSession(&h));
    ASSERT_TRUE(launchFailed());
    const int launches = channel->queued;

    wltest::ChildProcess dying;
    ASSERT_TRUE(dying.Start("quitter"));
    HANDLE forChannel = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dying.Handle(), GetCurrentProcess(),
                                &forChannel, 0, FALSE, DUPLICATE_SAME_ACCESS));
    channel->SetState(6, ProcessState::Launching);
    channel->OnCreateProcessFinished(6, wl::ScopedHandle(forChannel));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(1, h.peerLost, 10000));
    EXPECT_FALSE(HandleIsOpen(forChannel));
    // Each loss is a line with the worker's exit code.
    EXPECT_EQ(1, log.Count("IPCChannelClient::LoseWorker()  the worker was lost. groupID is 6; "
                           "exit code is 3 (0x00000003)"));
    EXPECT_EQ(launches + 1, channel->queued) << "the handler's new registration relaunches";
    ASSERT_TRUE(launchFailed());

    // Once the worker has reported, its end is the transport's to report;
    // when the transport does not (here no peer speaks under the name), the
    // watch has it lost all the same, kEndedGrace later, with a line.
    Worker worker;
    channel->SetState(6, ProcessState::Launching);
    channel->OnCreateProcessFinished(6, wl::ScopedHandle(worker.forChannel));
    EXPECT_TRUE(channel->OnInitProcessComplete(6, "w_silent"));
    worker.child.Kill();
    EXPECT_EQ(1, h.peerLost);
    EXPECT_EQ(ProcessState::Ready, channel->State(6));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(2, h.peerLost, 10000));
    EXPECT_EQ(1u, log.Starting("IPCChannelClient::OnProcessEnded()  the worker ended, and the "
                               "transport did not report it")
                      .size());
    // The second quick loss in a row: relaunched after the spacing.
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(launches + 2, channel->queued, 10000));
}

// A group's own text and the channel id reach its workers' command line,
// and only theirs.
TEST_F(HostChannel, AGroupsLaunchArgumentsGoOnItsWorkersLine) {
    ASSERT_TRUE(SetGroupLaunchArguments(id, 12, L"--scene=2", WL_LAUNCH_CHANNEL_ID));
    HostHandler with(id, 12, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&with));
    const std::wstring line = channel->lastCommandLine;
    EXPECT_NE(std::wstring::npos, line.find(L" --scene=2 destipc="))
        << std::string(line.begin(), line.end());
    unsigned int told = 99;
    EXPECT_TRUE(GetCommandLineChannelID(line.c_str(), &told));
    EXPECT_EQ(id, told);

    HostHandler without(id, 13, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&without));
    EXPECT_EQ(std::wstring::npos, channel->lastCommandLine.find(L"--scene"));
    EXPECT_EQ(std::wstring::npos, channel->lastCommandLine.find(L"channelid="));
    EXPECT_EQ(L"13", wl::GetCommandLineValue(channel->lastCommandLine, L"groupid="));
}

// A worker that keeps dying right after its start: the first relaunch is
// made at once, the next ones spaced (spacing, 2x, 4x, 8x, then 8x again,
// also for a new stub of the group), each with a line; with a spacing of 0,
// at once every time.
TEST_F(HostChannel, RelaunchesAfterQuickLossesAreSpaced) {
    HostHandler h(id, 9, nullptr, kMissingWorker);
    h.onPeerLost = [this](HostHandler* handler) { channel->CreateSession(handler); };
    ASSERT_TRUE(channel->CreateSession(&h));
    const auto idle = [&] {
        return WL_PUMP_UNTIL_EQ(ProcessState::Idle, channel->State(9), 10000);
    };
    ASSERT_TRUE(idle());
    const auto spacedLine = [](uint32_t losses, uint32_t ms) {
        return "IPCChannelClient::QueueLaunch()  the worker keeps failing: relaunch spaced. "
               "groupID is 9; losses in a row " +
               std::to_string(losses) + "; launch in " + std::to_string(ms) + " ms";
    };
    const uint32_t delays[] = {0, 100, 200, 400, 800};
    for (uint32_t loss = 1; loss <= 5; ++loss) {
        SCOPED_TRACE(loss);
        channel->SetState(9, ProcessState::Ready);
        channel->SetPeerName(9, "w_dying");
        const int launches = channel->queued;
        channel->OnDisconnect("w_dying");
        EXPECT_EQ(ProcessState::Launching, channel->State(9));
        const uint32_t delay = delays[loss - 1];
        if (delay == 0) {
            EXPECT_EQ(launches + 1, channel->queued);
        } else {
            EXPECT_EQ(launches, channel->queued) << "relaunched at once";
            EXPECT_EQ(1, log.Count(spacedLine(loss, delay)));
            EXPECT_TRUE(WL_PUMP_UNTIL_EQ(launches + 1, channel->queued, 10000));
        }
        ASSERT_TRUE(idle());
    }

    // The stub has reacted to its five losses; a new one of the group is
    // launched after the longest step.
    channel->SetState(9, ProcessState::Ready);
    channel->SetPeerName(9, "w_dying");
    channel->OnDisconnect("w_dying");
    EXPECT_EQ(ProcessState::Idle, channel->State(9));
    channel->DestroySession(9, h.GetID());
    HostHandler next(id, 9, nullptr, kMissingWorker);
    next.onPeerLost = [this](HostHandler* handler) { channel->CreateSession(handler); };
    int launches = channel->queued;
    ASSERT_TRUE(channel->CreateSession(&next));
    EXPECT_EQ(launches, channel->queued);
    EXPECT_EQ(1, log.Count(spacedLine(6, 800)));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(launches + 1, channel->queued, 10000));
    ASSERT_TRUE(idle());

    ASSERT_TRUE(SetRelaunchSpacing(id, 0));
    channel->SetState(9, ProcessState::Ready);
    channel->SetPeerName(9, "w_dying");
    launches = channel->queued;
    channel->OnDisconnect("w_dying");
    EXPECT_EQ(launches + 1, channel->queued);
    ASSERT_TRUE(idle());

    // A spaced launch whose group empties meanwhile does not start.
    ASSERT_TRUE(SetRelaunchSpacing(id, 60000));
    channel->SetState(9, ProcessState::Ready);
    channel->SetPeerName(9, "w_dying");
    channel->OnDisconnect("w_dying");
    EXPECT_EQ(ProcessState::Launching, channel->State(9));
    channel->DestroySession(9, next.GetID());
    channel->QuitGroupProcess(9);
    EXPECT_EQ(ProcessState::Idle, channel->State(9));
    EXPECT_FALSE(channel->LaunchArmed(9));
    EXPECT_FALSE(SetRelaunchSpacing(63, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
}

TEST_F(HostChannel, AHandlerUnregisteredByAnotherOnesCallbackIsNotTold) {
    HostHandler first(id, 1, nullptr, kMissingWorker);
    HostHandler second(id, 1, nullptr, kMissingWorker);
    ASSERT_LT(first.GetID(), second.GetID());
    // As a host that destroys its other view when the first one loses its worker.
    first.onPeerLost = [&second](HostHandler*) { second.EndSession(); };
    ASSERT_TRUE(channel->CreateSession(&first));
    ASSERT_TRUE(channel->CreateSession(&second));
    channel->SetPeerName(1, "w_1");

    channel->OnDisconnect("w_1");
    EXPECT_EQ(1, first.peerLost);
    EXPECT_EQ(0, second.peerLost);
    EXPECT_EQ(0u, channel->SessionCount(1));
}

TEST_F(HostChannel, DestructionEndsEveryWorkerItStarted) {
    Worker grouped;
    Worker quitting;
    {
        HostHandler a(id, 1, nullptr, kMissingWorker);
        HostHandler b(id, 2, nullptr, kMissingWorker);
        ASSERT_TRUE(channel->CreateSession(&a));
        ASSERT_TRUE(channel->CreateSession(&b));
        channel->SetProcess(1, grouped.forChannel);
        channel->SetProcess(2, quitting.forChannel);
        ASSERT_TRUE(channel->QuitGroupProcess(2));  // now waiting for its kill timer
        EXPECT_FALSE(quitting.Ended(0));
        a.EndSession();
        b.EndSession();
    }
    DestroyChannel();
    EXPECT_TRUE(grouped.Ended());
    EXPECT_TRUE(quitting.Ended());
    EXPECT_FALSE(HandleIsOpen(grouped.forChannel));
    EXPECT_FALSE(HandleIsOpen(quitting.forChannel));
}

TEST_F(HostChannel, GroupNamesComeFromTheFirstHandlerThatHasThem) {
    HostHandler a(id, 1, nullptr, L"a.exe", nullptr);
    HostHandler b(id, 1, L"mod.dll", L"b.exe", L"App");
    EXPECT_EQ(L"", channel->GetWorkerExePath(1));
    ASSERT_TRUE(channel->CreateSession(&a));
    ASSERT_TRUE(channel->CreateSession(&b));
    EXPECT_EQ(L"mod.dll", channel->GetGroupLoadName(1));
    EXPECT_EQ(L"App", channel->GetGroupAppName(1));
    EXPECT_EQ(wltest::SelfDir() + L"a.exe", channel->GetWorkerExePath(1));
    EXPECT_EQ(L"", channel->GetGroupLoadName(2));
    EXPECT_EQ(L"", channel->GetGroupAppName(2));
}

// Only a group's worker speaks for the group: its sessions take packets from
// the group's peer alone, and a report must come from the worker it names,
// the process the group launched.
TEST_F(HostChannel, PacketsAreTakenOnlyFromTheGroupsWorker) {
    HostHandler ready(id, 11, nullptr, kMissingWorker);
    HostHandler launching(id, 12, nullptr, kMissingWorker);
    ASSERT_TRUE(channel->CreateSession(&ready));
    ASSERT_TRUE(channel->CreateSession(&launching));
    Worker worker;
    channel->SetProcess(11, worker.forChannel);
    channel->SetState(11, ProcessState::Ready);
    channel->SetPeerName(11, "w_11");
    const DWORD workerPid = worker.child.Id();
    const DWORD otherPid = GetCurrentProcessId();
    const uint32_t toChannel = static_cast<uint32_t>(wl::kChannelDestID);

    const std::string named = "w_new";
    const std::vector<uint8_t> session = PacketBytes(5, 11, 5001);
    const std::vector<uint8_t> other = PacketBytes(wl::kChannelDestID, 11, 4999);
    const std::vector<uint8_t> report =
        PacketBytes(wl::kChannelDestID, 11, wl::kInitProcessCompleteID, &named);
    const std::vector<uint8_t> launchReport =
        PacketBytes(wl::kChannelDestID, 12, wl::kInitProcessCompleteID, &named);
    const std::string stolen = "w_11";
    const std::vector<uint8_t> stolenReport =
        PacketBytes(wl::kChannelDestID, 12, wl::kInitProcessCompleteID, &stolen);
    std::vector<uint8_t> cut = report;
    cut.resize(cut.size() - 1);

    struct Case {
        const char* what;
        uint32_t group;
        uint32_t dest;
        const std::vector<uint8_t>* bytes;
        const char* sender;
        DWORD pid;
        bool accepted;
    };
    const Case cases[] = {
        {"session packet from the peer", 11, 5, &session, "w_11", workerPid, true},
        {"session packet from another process", 11, 5, &session, "w_evil", otherPid, false},
        {"session packet without a sender", 11, 5, &session, "", 0, false},
        {"session packet for a group without a peer", 12, 5, &session, "w_11", workerPid, false},
        {"session packet for an unknown group", 99, 5, &session, "w_11", workerPid, false},
        {"other channel message from the peer", 11, toChannel, &other, "w_11", workerPid, true},
        {"other channel message from another", 11, toChannel, &other, "w_evil", otherPid, false},
        {"report from the launched process", 11, toChannel, &report, "w_new", workerPid, true},
        {"report naming another worker", 11, toChannel, &report, "w_evil", workerPid, false},
        {"report from a process not launched", 11, toChannel, &report, "w_new", otherPid, false},
        {"report with a cut name", 11, toChannel, &cut, "w_new", workerPid, false},
        {"report before the launch has reported", 12, toChannel, &launchReport, "w_new",
         otherPid, true},
        {"report before the launch from another group's worker", 12, toChannel, &stolenReport,
         "w_11", workerPid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.accepted,
                  channel->AcceptsPacketFrom(c.group, c.dest, c.bytes->data(),
                                             static_cast<uint32_t>(c.bytes->size()), c.sender,
                                             c.pid));
    }
    // Nothing of the groups changed.
    EXPECT_EQ("w_11", channel->PeerName(11));
    EXPECT_EQ(ProcessState::Ready, channel->State(11));
}

}  // namespace

// The group record's own rules, whatever the channel asks of it: every way
// into Idle leaves no peer and no spaced launch behind, a report cancels a
// spaced launch, a spaced launch is taken once and only while it is still
// wanted, and a loss after a settled run starts the count afresh.
TEST_F(HostChannel, AGroupRecordKeepsItsStatesInvariants) {
    wl::Lock nameLock;
    wl::TaskRunner* runner = channel->GetTaskRunner().get();
    ASSERT_NE(nullptr, runner);
    int launched = 0;
    const auto spaced = [&](wl::ProcessGroup& group) {
        group.DelayLaunch(
            runner, [&launched] { ++launched; }, 60000);
        EXPECT_EQ(ProcessState::Launching, group.State());
        EXPECT_TRUE(group.IsLaunchDelayed());
        EXPECT_TRUE(runner->IsPending(group.LaunchTask()));
    };
    struct Case {
        const char* name;
        void (*leave)(wl::ProcessGroup& group, wl::TaskRunner* runner);
    };
    const Case cases[] = {
        {"GoIdle", [](wl::ProcessGroup& g, wl::TaskRunner* r) { g.GoIdle(r); }},
        {"Reported, then GoIdle",
         [](wl::ProcessGroup& g, wl::TaskRunner* r) {
             g.Reported(r, "w_one", GetTickCount64());
             EXPECT_EQ(ProcessState::Ready, g.State());
             EXPECT_EQ("w_one", g.PeerName());
             g.GoIdle(r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wl::ProcessGroup group(nameLock);
        group.SetPeerName("w_before");
        spaced(group);
        const wl::TaskId task = group.LaunchTask();
        c.leave(group, runner);
        EXPECT_EQ(ProcessState::Idle, group.State());
        EXPECT_TRUE(group.PeerName().empty());
        EXPECT_FALSE(group.IsLaunchDelayed());
        EXPECT_FALSE(runner->IsPending(task));
        EXPECT_FALSE(group.TakeDueLaunch()) << "a cancelled launch is not due";
    }
    EXPECT_EQ(0, launched);

    wl::ProcessGroup group(nameLock);
    spaced(group);
    EXPECT_TRUE(group.TakeDueLaunch());
    EXPECT_FALSE(group.TakeDueLaunch()) << "taken twice";
    group.DelayLaunch(
        runner, [] {}, 60000);
    group.GoIdle(runner);
    EXPECT_FALSE(group.TakeDueLaunch()) << "due for a group that no longer waits";

    // Losses: counted while quick, afresh after a worker that served long.
    const ULONGLONG now = GetTickCount64();
    group.Reported(runner, "w_two", now);
    group.CountLoss(now + 10, 10000);
    EXPECT_EQ(1u, group.QuickLosses());
    EXPECT_EQ("w_two", group.LostPeerName());
    group.Reported(runner, "w_three", now);
    group.CountLoss(now + 20000, 10000);
    EXPECT_EQ(1u, group.QuickLosses()) << "a settled worker's loss starts afresh";
    group.ResetLosses();
    EXPECT_EQ(0u, group.QuickLosses());
}
