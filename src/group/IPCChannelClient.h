// The host-side channel: sorts the host's session handlers into worker
// process groups, launches one worker per group on demand, starts the
// handshakes once the worker reports that it is up (4136), asks an idle
// worker to quit 5000 ms after its group's last session has gone (4131) and
// terminates it 5000 ms after that if it is still running.
//
// It is the groups' state machine (ProcessGroup says what holds in each
// state); its jobs each have a piece of their own: GroupLauncher (when and
// what to launch), SenderCheck (which packets it takes), KillTickets (the
// workers asked to quit), HandshakeWatch (the handshakes' time-outs).
//
// Threads: everything runs on the thread that created the channel (it owns
// the channel's window): the packets, the tasks (launch reports, a watched
// worker's end, the quit, kill, handshake and relaunch delays), and also
// CreateSession and DestroySession. CreateSession from any other thread is
// refused; DestroySession from another thread unregisters the handler and
// has the quit delay armed on the channel's thread. The launch itself runs
// on the system thread pool and reports through a task.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "group/GroupChannel.h"
#include "group/GroupLauncher.h"
#include "group/HandlerWalk.h"
#include "group/HandshakeWatch.h"
#include "group/KillTickets.h"
#include "group/WorkerLaunch.h"
#include "session/SessionHandler.h"
#include "session/SessionRegistry.h"
#include "workerlink/channel.h"

namespace wl {

class IPCChannelClient : public GroupChannel, public SessionRegistry, public LaunchReports {
public:
    // A started worker should have reported by now: a line says so once, as
    // nothing else does unless its handlers watch their handshakes.
    static constexpr uint32_t kReportOverdueMs = 20000;
    // A worker lost after serving this long starts the spacing afresh.
    static constexpr uint32_t kSettledMs = 10000;
    // From a group's last session to its worker's quit request, and from
    // that to the worker's termination if it still runs.
    static constexpr uint32_t kQuitDelay = 5000;
    static constexpr uint32_t kKillDelay = 5000;
    // How long the transport has to report a worker whose process ended
    // (it does within 100 ms on an idle machine); then it is lost all the
    // same.
    static constexpr uint32_t kEndedGrace = 1000;
    // Group ids are below this: the documented rule of the exports, which
    // refuse larger ones (the ids once had to fit 24 bits of a timer id;
    // nothing inside depends on it now).
    static constexpr uint32_t kGroupIDLimit = 16777216;

    IPCChannelClient();
    // Shuts the base down, then terminates every group's worker, every worker
    // still waiting for its kill timer, and every launch still in flight.
    // Registered handlers are not told.
    ~IPCChannelClient() override;

    // Right after construction, on the thread that is to own the channel.
    // False as IPCChannel::Startup: the channel must then be deleted.
    bool InitChannel(const char* name, uint16_t channelID);

    // Registers `handler` in the group GetGroupID() names, creating the group
    // on first use, and launches the group's worker when none runs or is on
    // its way; in a Ready group the handshake starts before this returns.
    // False, changing nothing, for null, for a handler already registered in
    // its group, for a group id of 16777216 or more (kGroupIDLimit), and
    // when called on a thread other than the channel's.
    // The handler is not owned and must call DestroySession before it goes.
    bool CreateSession(SessionHandler* handler) override;
    // Unregisters the handler; when its group is left empty, arms the quit
    // delay (kQuitDelay, restarted by every call).
    void DestroySession(uint32_t groupID, uint32_t id) override;

    // The launch's report task: it created the process, now the channel's.
    void OnCreateProcessFinished(uint32_t groupID, ScopedHandle process) override;
    // The launch's report task, or a launch that could not be queued, with
    // the Win32 error. The group goes Idle; its handlers stay and hear
    // OnLaunchFailed.
    void OnCreateProcessFailed(uint32_t groupID, DWORD error) override;
    // The watch's task: the group's worker process `pid` ended. One that
    // had not reported yet is lost at once, as if it had disconnected (the
    // transport only reports peers that have spoken): its handlers are told
    // and may relaunch. One that had reported is the transport's to report;
    // if it has not within kEndedGrace, the worker is lost all the same and
    // a line says so. A pid that is not the watched one's (a watch
    // cancelled after it fired) changes nothing.
    void OnProcessEnded(uint32_t groupID, DWORD pid);
    // Ends the worker of the group whose current worker has that name and
    // hands each of its handlers HandlePeerDisconnect; they may register
    // again. Of two groups whose workers reported the same name (the first
    // one's end not yet handled when the name was taken again), the one
    // whose process has ended.
    void OnDisconnect(const char* peerName) override;
    SessionHandler* FindSessionHandler(uint32_t groupID, uint32_t destID) override;
    // Takes packets only from the worker that speaks for the group: see
    // AcceptsPacketFrom.
    bool AcceptsSender(uint32_t groupID, uint32_t destID, const SharePacket* packet) override;
    // The check behind AcceptsSender, on the packet's bytes (routing header
    // included) and its checked sender. A 4136 (destination 16777216) is
    // taken when the name it reports is the sender's own and, while the group
    // holds a live process handle, the sender is that process; before the
    // launch has reported its process, unless the sender is another group's
    // current worker. Anything else is taken only from the group's current
    // worker: the name it reported and, once known, its process.
    bool AcceptsPacketFrom(uint32_t groupID, uint32_t destID, const void* data, uint32_t size,
                           const std::string& sender, DWORD senderPid) const;
    // Consumes 4136 addressed to the channel (destination 16777216).
    bool HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                              uint32_t destID) override;

    // The worker of the group reported its channel under `name`.
    bool OnInitProcessComplete(uint32_t groupID, const std::string& name);
    // Sends 4131 to the group's worker, sets the group Idle, forgets the
    // worker's name and hands its process handle to the kill delay. True
    // when the kill delay was armed.
    bool QuitGroupProcess(uint32_t groupID);
    // Sets the group Idle, forgets its worker's name and terminates and
    // closes its process. True when the process had already ended by itself.
    bool TerminateGroupProcess(uint32_t groupID);

    // The host executable's folder followed by the group's exeName; "" for an
    // unknown group.
    std::wstring GetWorkerExePath(uint32_t groupID) const;
    std::wstring GetGroupLoadName(uint32_t groupID) const;
    std::wstring GetGroupAppName(uint32_t groupID) const;

    // The group's own command-line text and whether its workers get
    // " channelid=" (WL_LAUNCH_CHANNEL_ID), for launches queued afterwards;
    // creates the group's record if it has none. False for a group id of
    // 16777216 or more and off the channel's thread.
    bool SetGroupLaunchArguments(uint32_t groupID, const wchar_t* text, bool passChannelID);

    // The spacing of relaunches after quick losses (SetRelaunchSpacing);
    // 0 relaunches at once. Any thread.
    void SetRelaunchSpacing(uint32_t spacing) { launcher.SetSpacing(spacing); }
    // The delay before the group's next launch (GroupLauncher::Delay).
    uint32_t RelaunchDelay(const ProcessGroup& group) const { return launcher.Delay(group); }

    // Process handles waiting for their kill delay.
    size_t GetPendingKillCount() const { return killTickets.Count(); }
    // The kill delay's work for `ticket`: terminates and closes its process;
    // nothing for a ticket that has gone.
    void RunKillTicket(uint64_t ticket);

    // True on the thread that owns the channel (where CreateSession works).
    bool IsOwnerThread() const { return WindowThread().IsCurrent(); }
    // (Re)starts the handshake watch of a registered handler that is not
    // initialized, for its GetHandshakeTimeout() from now: when it runs out
    // first, the handler hears OnHandshakeOverdue with how far the group got.
    // Nothing for a handler that is not registered or has no time-out.
    void WatchHandshake(SessionHandler* handler) override;
    // Exit code of the group's last worker that ended or was ended (its own
    // code, or STILL_ACTIVE when the host had to terminate it).
    uint32_t GetLastExitCode(uint32_t groupID) const override;

    // Asks every worker whose channel has reported to quit (4131), and waits
    // up to `timeout` ms for those, and the workers already asked before,
    // to end by themselves. True when all did and no other worker runs; the
    // rest is left to the destructor, which terminates it.
    bool QuitWorkersAndWait(DWORD timeout);
    // For a group whose last session has just gone: asks its worker to quit
    // now rather than at the quit timer, and waits up to `timeout` ms for it
    // to end. True when it ended, or none ran; otherwise false with the
    // reason in *error: ERROR_BUSY while the group still has sessions or its
    // launch is under way (left to the quit timer), ERROR_TIMEOUT when it did
    // not end in time (the kill timer ends it, as after any quit) or had not
    // reported (ended at once).
    bool QuitGroupAndWait(uint32_t groupID, DWORD timeout, DWORD* error);

protected:
    // Hands the record to the system thread pool (LaunchPool::Submit).
    // False when the pool refuses it; the record is then still the caller's.
    virtual bool QueueLaunchWorkItem(LaunchRecord* record);

private:
    // Queues the group's launch, after RelaunchDelay if that is not 0 (the
    // group is Launching meanwhile); on failure the group goes back to Idle.
    void QueueLaunch(uint32_t groupID, ProcessGroup& group);
    void OnLaunchDue(uint32_t groupID);
    GroupLauncher::Origin LaunchOrigin() const;
    TaskRunner* Runner() const { return GetTaskRunner().get(); }
    // Arms the quit delay of a group left without sessions.
    void ArmQuit(uint32_t groupID, ProcessGroup& group);
    // Ends the group's worker and tells its handlers (OnDisconnect's work).
    void LoseWorker(uint32_t groupID, ProcessGroup& group);
    void OnEndedGraceOver(uint32_t groupID);
    // A started worker's report is overdue (kReportOverdueMs).
    void OnReportOverdue(uint32_t groupID, DWORD pid);
    // Sends 4131 to the group's worker.
    void SendQuit(uint32_t groupID);
    // Calls `visit` on each handler of the group, in id order, leaving them
    // registered; one that unregisters meanwhile is skipped.
    template <typename Visit>
    void VisitHandlers(uint32_t groupID, Visit visit);
    void OnHandshakeOverdue(uint32_t groupID, uint32_t id, uint32_t timeout);

    // Processes handed to their kill delay, by ticket: QuitWorkersAndWait
    // waits for them, the destruction ends them.
    KillTickets killTickets;
    HandshakeWatch handshakeWatch;
    GroupLauncher launcher;
    std::map<uint32_t, uint32_t> lastExitCodes;
    // Walks of OnDisconnect in progress (under the channel's lock).
    std::vector<HandlerWalk*> walks;
};

}  // namespace wl
