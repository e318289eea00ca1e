// The record that a channel keeps per worker process group: its sessions,
// the peer that its sends go to and, on the host, its worker's life. Every
// change goes through the methods below, each of which keeps the invariants.
//
// Host states and what holds in each:
//   Idle       no worker known to run: no live process, no peer name, no
//              spaced launch waiting. A launch queued before the group went
//              Idle (its worker asked to quit meanwhile) may still report:
//              its process makes the group Created.
//   Launching  a launch is queued, or waits for its spaced start
//              (IsLaunchDelayed, LaunchTask); no live process yet.
//   Created    the launch has reported its process; no peer name yet.
//   Ready      the worker reported its channel (4136) under PeerName.
// A worker that reports before its launch has (a fast machine) keeps the
// group Ready when the process arrives.
//
// Threads: the channel's window thread, except PeerName, which senders read
// on any thread: it is written only under the channel's group-map lock
// (`nameLock`), and read elsewhere under that lock held shared.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "channel/TaskRunner.h"
#include "common/Lock.h"
#include "group/WorkerProcess.h"

namespace wl {

class SessionHandler;

enum class ProcessState : int32_t {
    Idle = 1,       // no worker being started or known to run
    Launching = 2,  // launch queued, not reported back yet
    Created = 3,    // process created, its channel not up yet
    Ready = 4,      // the worker's channel reported itself up
};

class ProcessGroup {
public:
    using HandlerMap = std::map<uint32_t, SessionHandler*>;

    // `nameLock` guards the peer name against senders on other threads; it
    // outlives the group (the channel's).
    explicit ProcessGroup(Lock& nameLock) : nameLock_(nameLock) {}
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    // Sessions of the group by their own id. Not owned. The channel changes
    // them under its own lock (a handler may leave from another thread).
    const HandlerMap& Handlers() const { return handlers_; }
    bool HasSessions() const { return !handlers_.empty(); }
    SessionHandler* FindHandler(uint32_t id) const;
    void AddHandler(uint32_t id, SessionHandler* handler) { handlers_[id] = handler; }
    void RemoveHandler(uint32_t id) { handlers_.erase(id); }
    // Empties the sessions and hands them over.
    HandlerMap TakeHandlers();

    // IPC name of the channel at the other end. Host: the name that the
    // group's current worker reported (4136), kept until that worker is
    // lost, asked to quit or ended, and empty meanwhile. A name is unique
    // among live processes only: a later process (one whose pid the system
    // handed on, or one that claims the name once it is free) may hold it,
    // and a name kept past its worker would take that process's disconnect,
    // packets and sends for the group's. Worker: the host's.
    const std::string& PeerName() const { return peerName_; }
    // Worker: the host named on the command line.
    void SetPeerName(const std::string& name);
    // Host only: the name of the group's last lost worker, which only says
    // that a packet of it came after its loss had been handled.
    const std::string& LostPeerName() const { return lostPeerName_; }

    // Host only: what the group's launches are made of. The first session
    // that names each of the load, executable and app names sets it.
    void AdoptNames(const std::wstring& load, const std::wstring& exe, const std::wstring& app);
    const std::wstring& LoadName() const { return loadName_; }
    const std::wstring& ExeName() const { return exeName_; }
    const std::wstring& AppName() const { return appName_; }
    // The group's own command-line text, and whether its workers are told the
    // channel id (SetGroupLaunchArguments).
    void SetLaunchArguments(const std::wstring& text, bool passChannelID);
    const std::wstring& LaunchArguments() const { return launchArguments_; }
    bool PassChannelID() const { return passChannelID_; }

    // Host only: the worker's life.
    ProcessState State() const { return state_; }
    // The worker process and its start-up watch.
    const WorkerProcess& Process() const { return process_; }
    // Losses in a row of workers that did not serve long (the relaunch
    // spacing).
    uint32_t QuickLosses() const { return quickLosses_; }

    // Idle -> Launching: the launch is on its way to the pool.
    void LaunchQueued() { state_ = ProcessState::Launching; }
    // Idle -> Launching, the launch spaced: `launch` runs after `delayMs`
    // through `runner` (an earlier spaced launch is cancelled).
    void DelayLaunch(TaskRunner* runner, Task launch, uint32_t delayMs);
    // The spaced launch's task as it runs: true (and no longer delayed) when
    // it is still the group's and the group still waits for it.
    bool TakeDueLaunch();
    bool IsLaunchDelayed() const { return launchDelayed_; }
    TaskId LaunchTask() const { return launchTask_; }
    // Launching -> Created (Ready stays): the launch's process, now the
    // group's; an earlier one's handle is closed (not ended).
    void ProcessCreated(ScopedHandle process);
    // Has `onEnded` posted through `runner` when the worker process ends.
    void WatchProcess(std::shared_ptr<TaskRunner> runner, Task onEnded);
    void CancelWatch() { process_.CancelWatch(); }
    // -> Ready: the worker reported under `name`, at `now` (GetTickCount64).
    void Reported(TaskRunner* runner, const std::string& name, ULONGLONG now);
    // The group no longer has a worker that speaks under its peer name.
    void ForgetPeer();
    // A worker is lost at `now`: counts it as quick unless a Ready worker
    // served `settledMs` or more (then the count starts afresh), and keeps
    // its name as LostPeerName.
    void CountLoss(ULONGLONG now, ULONGLONG settledMs);
    // A worker that quits when asked was no crash.
    void ResetLosses() { quickLosses_ = 0; }

    // -> Idle, with no worker: the spaced launch cancelled, the peer
    // forgotten. Then one of these for the process:
    void GoIdle(TaskRunner* runner);
    // ... terminates and closes it (exit code 0) unless it has ended. True
    // when it had ended by itself; false without a live process.
    bool TerminateProcess() { return process_.Terminate(); }
    // ... hands it on (to the kill delay); invalid without a live process.
    ScopedHandle ReleaseProcess() { return process_.Release(); }
    // ... closes the handle (a launch that failed has none).
    void DropProcess() { process_.Reset(nullptr); }

    // Host only: the group's delayed tasks on the channel's runner (0: none;
    // an id that has run cancels nothing): asking the idle worker to quit,
    // and losing a worker whose end the transport has not told of. Arming
    // one replaces the one before.
    void ArmQuit(TaskRunner* runner, Task quit, uint32_t delayMs);
    void CancelQuit(TaskRunner* runner);
    TaskId QuitTask() const { return quitTask_; }
    void ArmEndedGrace(TaskRunner* runner, Task lose, uint32_t delayMs);
    void CancelEndedGrace(TaskRunner* runner);

private:
    // The tests' view of a group that they put into a state directly.
    friend struct ProcessGroupTestAccess;

    Lock& nameLock_;
    HandlerMap handlers_;
    std::string peerName_;
    std::string lostPeerName_;
    WorkerProcess process_;
    std::wstring loadName_;
    std::wstring exeName_;
    std::wstring appName_;
    std::wstring launchArguments_;
    bool passChannelID_ = false;
    ProcessState state_ = ProcessState::Idle;
    uint32_t quickLosses_ = 0;
    ULONGLONG readySince_ = 0;
    bool launchDelayed_ = false;
    TaskId quitTask_ = 0;
    TaskId endedTask_ = 0;
    TaskId launchTask_ = 0;
};

using GroupMap = std::map<uint32_t, ProcessGroup>;

inline bool IsLiveHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace wl
