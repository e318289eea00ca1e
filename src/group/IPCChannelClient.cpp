#include "group/IPCChannelClient.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/DebugLog.h"
#include "common/LogLimit.h"
#include "group/LaunchPool.h"
#include "group/SenderCheck.h"
#include "group/WorkerLaunch.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {

IPCChannelClient::IPCChannelClient()
    : launcher(*this, [this](LaunchRecord* record) { return QueueLaunchWorkItem(record); }) {}

IPCChannelClient::~IPCChannelClient() {
    CloseListenerDelivery();
    // Closes the task runner: a launch's report not yet run ends its worker
    // as it goes, a launch still running finds the runner closed and ends
    // its own, and the delays go unrun.
    Shutdown();
    ForEachGroup([this](uint32_t groupID, ProcessGroup&) { TerminateGroupProcess(groupID); });
    // The kill delays went with the runner; killTickets ends their processes.
    ClearGroups();
}

bool IPCChannelClient::InitChannel(const char* name, uint16_t id) {
    return Startup(name != nullptr ? name : "", id);
}

bool IPCChannelClient::CreateSession(SessionHandler* handler) {
    if (handler == nullptr) return false;
    if (!WindowThread().IsCurrent()) return false;
    const uint32_t groupID = handler->GetGroupID();
    if (groupID >= kGroupIDLimit) return false;

    ProcessGroup& group = GroupOf(groupID);
    const uint32_t id = handler->GetID();
    if (group.FindHandler(id) != nullptr) return false;

    group.AdoptNames(handler->GetLoadName(), handler->GetExeName(), handler->GetAppName());

    if (!group.HasSessions()) {
        DebugLog("IPCChannelClient::CreateSession()  the group's first session. groupID is %d",
                 static_cast<int>(groupID));
        group.CancelQuit(Runner());
        if (group.State() == ProcessState::Created) TerminateGroupProcess(groupID);
    }

    switch (group.State()) {
    case ProcessState::Ready:
        handler->InitSession();
        break;
    case ProcessState::Idle:
        QueueLaunch(groupID, group);
        break;
    case ProcessState::Launching:
    case ProcessState::Created:
        break;
    }
    handler->ResetInitialized();

    {
        std::lock_guard<Lock> guard(GetLock());
        group.AddHandler(id, handler);
    }
    WatchHandshake(handler);
    return true;
}

bool IPCChannelClient::SetGroupLaunchArguments(uint32_t groupID, const wchar_t* text,
                                               bool passChannelID) {
    if (groupID >= kGroupIDLimit || !WindowThread().IsCurrent()) return false;
    GroupOf(groupID).SetLaunchArguments(text != nullptr ? text : L"", passChannelID);
    return true;
}

GroupLauncher::Origin IPCChannelClient::LaunchOrigin() const {
    return GroupLauncher::Origin{GetChannelID(), GetIPCName(), GetTaskRunner()};
}

void IPCChannelClient::QueueLaunch(uint32_t groupID, ProcessGroup& group) {
    launcher.Launch(groupID, group, LaunchOrigin(), [this, groupID] { OnLaunchDue(groupID); });
}

void IPCChannelClient::OnLaunchDue(uint32_t groupID) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr || !found->TakeDueLaunch()) return;
    launcher.Submit(groupID, *found, LaunchOrigin());
}

bool IPCChannelClient::QueueLaunchWorkItem(LaunchRecord* record) {
    return LaunchPool::Submit(record);
}

void IPCChannelClient::DestroySession(uint32_t groupID, uint32_t id) {
    // Groups are never erased before destruction: the record stays valid.
    ProcessGroup* const group = FindGroupFromAnyThread(groupID);
    if (group == nullptr) return;
    std::lock_guard<Lock> guard(GetLock());
    group->RemoveHandler(id);
    HandlerWalk::Forget(walks, groupID, id);
    DebugLog("%s. groupID is %d; id is %d", "IPCChannelClient::DestroySession()",
             static_cast<int>(groupID), static_cast<int>(id));
    if (group->HasSessions()) return;
    if (WindowThread().IsCurrent()) {
        ArmQuit(groupID, *group);
        return;
    }
    // The group's tasks are the window thread's: armed there, if the group
    // is still empty by then.
    PostTask([this, groupID] {
        ProcessGroup* const found = FindGroup(groupID);
        if (found != nullptr && !found->HasSessions()) ArmQuit(groupID, *found);
    });
}

void IPCChannelClient::ArmQuit(uint32_t groupID, ProcessGroup& group) {
    group.ArmQuit(
        Runner(), [this, groupID] { QuitGroupProcess(groupID); }, kQuitDelay);
}

void IPCChannelClient::RunKillTicket(uint64_t ticket) {
    killTickets.Run(ticket);
}

void IPCChannelClient::WatchHandshake(SessionHandler* handler) {
    if (handler == nullptr || !WindowThread().IsCurrent()) return;
    const uint32_t groupID = handler->GetGroupID();
    const uint32_t id = handler->GetID();
    TaskRunner* runner = GetTaskRunner().get();
    ProcessGroup* const found = FindGroup(groupID);
    const uint32_t timeout = handler->GetHandshakeTimeout();
    if (timeout == 0 || handler->IsInitialized() || found == nullptr ||
        found->FindHandler(id) == nullptr) {
        handshakeWatch.Cancel(runner, groupID, id);
        return;
    }
    handshakeWatch.Restart(runner, groupID, id, timeout, [this, groupID, id, timeout] {
        OnHandshakeOverdue(groupID, id, timeout);
    });
}

void IPCChannelClient::OnHandshakeOverdue(uint32_t groupID, uint32_t id, uint32_t timeout) {
    // The handler's current watch: a restarted one cancelled this task.
    handshakeWatch.Ran(groupID, id);
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    SessionHandler* const handler = found->FindHandler(id);
    if (handler == nullptr || handler->IsInitialized()) return;
    uint32_t stage = 0;
    switch (found->State()) {
    case ProcessState::Launching:
        stage = WL_STAGE_LAUNCHING;
        break;
    case ProcessState::Created:
        stage = WL_STAGE_STARTING;
        break;
    case ProcessState::Ready:
        stage = WL_STAGE_SESSION;
        break;
    // Idle with the handler registered: the launch failed and said so.
    case ProcessState::Idle:
        return;
    }
    DebugLog("%s. groupID is %d; id is %d; stage is %u; waited %u ms",
             "IPCChannelClient::OnHandshakeTimeout()", static_cast<int>(groupID),
             static_cast<int>(id), stage, timeout);
    handler->OnHandshakeOverdue(stage, timeout);
}

template <typename Visit>
void IPCChannelClient::VisitHandlers(uint32_t groupID, Visit visit) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    std::unique_lock<Lock> guard(GetLock());
    HandlerWalk walk(GetLock(), walks, groupID, found->Handlers());
    for (;;) {
        SessionHandler* handler = walk.Next();
        guard.unlock();
        if (handler == nullptr) break;
        visit(handler);
        guard.lock();
    }
}

// Reads what TerminateGroupProcess recorded. STILL_ACTIVE is also the answer for a group that has
// no record.
uint32_t IPCChannelClient::GetLastExitCode(uint32_t groupID) const {
    const auto it = lastExitCodes.find(groupID);
    return it != lastExitCodes.end() ? it->second : static_cast<uint32_t>(STILL_ACTIVE);
}

void IPCChannelClient::OnCreateProcessFinished(uint32_t groupID, ScopedHandle process) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    ProcessGroup& group = *found;
    group.ProcessCreated(std::move(process));
    // Until the worker reports, the transport cannot tell of its end; once it
    // has, the watch is there in case the transport does not.
    const DWORD pid = group.Process().Pid();
    group.WatchProcess(GetTaskRunner(), [this, groupID, pid] { OnProcessEnded(groupID, pid); });
    if (group.State() == ProcessState::Created)
        PostDelayedTask([this, groupID, pid] { OnReportOverdue(groupID, pid); }, kReportOverdueMs);
    DebugLog("%s. groupID is %d", "IPCChannelClient::OnCreateProcessFinished()",
             static_cast<int>(groupID));
}

void IPCChannelClient::OnReportOverdue(uint32_t groupID, DWORD pid) {
    ProcessGroup* const found = FindGroup(groupID);
    // Reported, lost, ended or relaunched meanwhile.
    if (found == nullptr || found->State() != ProcessState::Created || !found->Process().IsLive() ||
        found->Process().HasEnded() || found->Process().Pid() != pid)
        return;
    WL_LIMITED_LOG("%s %u ms after its start (its report lost on the way, or its link to the "
                   "host refused). groupID is %d; pid is %lu",
                   "IPCChannelClient  the worker has not reported", kReportOverdueMs,
                   static_cast<int>(groupID), static_cast<unsigned long>(pid));
}

void IPCChannelClient::OnProcessEnded(uint32_t groupID, DWORD pid) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    ProcessGroup& group = *found;
    // A watch cancelled after it fired leaves a stale task behind.
    if (group.Process().WatchedPid() == 0 || group.Process().WatchedPid() != pid) return;
    group.CancelWatch();
    if (group.Process().Pid() != pid) return;
    if (group.State() == ProcessState::Created) {
        LoseWorker(groupID, group);
        return;
    }
    if (group.State() != ProcessState::Ready) return;
    group.ArmEndedGrace(
        Runner(), [this, groupID] { OnEndedGraceOver(groupID); }, kEndedGrace);
}

void IPCChannelClient::OnEndedGraceOver(uint32_t groupID) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    ProcessGroup& group = *found;
    // Lost meanwhile (and perhaps relaunched), or asked to quit.
    if (group.State() != ProcessState::Ready || group.PeerName().empty() ||
        !group.Process().HasEnded())
        return;
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(group.Process().Get(), &exitCode);
    WL_LIMITED_LOG("%s. groupID is %d; peer is %s; pid is %lu; exit code is %lu",
                   "IPCChannelClient::OnProcessEnded()  the worker ended, and the transport did "
                   "not report it: lost all the same",
                   static_cast<int>(groupID), group.PeerName().c_str(),
                   static_cast<unsigned long>(group.Process().Pid()),
                   static_cast<unsigned long>(exitCode));
    LoseWorker(groupID, group);
}

void IPCChannelClient::OnCreateProcessFailed(uint32_t groupID, DWORD launchError) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return;
    const uint32_t error = static_cast<uint32_t>(launchError);
    found->DropProcess();
    found->GoIdle(Runner());
    DebugLog("%s. groupID is %d", "IPCChannelClient::OnCreateProcessFailed()",
             static_cast<int>(groupID));
    DebugLog("%s. groupID is %d; error is %u; exePath is %ls",
             "IPCChannelClient::OnCreateProcessFailed()  the worker could not be started",
             static_cast<int>(groupID), error, GetWorkerExePath(groupID).c_str());
    VisitHandlers(groupID, [error](SessionHandler* handler) { handler->OnLaunchFailed(error); });
}

void IPCChannelClient::OnDisconnect(const char* peerName) {
    if (peerName == nullptr || peerName[0] == '\0') return;
    const std::string name = peerName;
    uint32_t lostID = 0;
    ProcessGroup* lost = nullptr;
    bool ended = false;
    ForEachGroup([&](uint32_t groupID, ProcessGroup& group) {
        if (ended || group.PeerName() != name) return;
        ended = group.Process().HasEnded();
        if (lost == nullptr || ended) {
            lostID = groupID;
            lost = &group;
        }
    });
    // A worker that was lost, asked to quit or ended has no name any more:
    // its end changes nothing.
    if (lost == nullptr) return;
    LoseWorker(lostID, *lost);
    // Another group's worker reported the same name: its own end must be
    // reported too, not taken for a repeat of this one.
    for (const auto& entry : Groups()) {
        if (entry.second.PeerName() != name) continue;
        ForgetDisconnected(name);
        break;
    }
}

void IPCChannelClient::LoseWorker(uint32_t groupID, ProcessGroup& group) {
    group.CancelEndedGrace(Runner());
    const bool live = group.Process().IsLive();
    group.CountLoss(GetTickCount64(), kSettledMs);
    TerminateGroupProcess(groupID);
    // STILL_ACTIVE: its channel went away while it ran, and it was ended here.
    if (live)
        WL_LIMITED_LOG("%s. groupID is %d; exit code is %lu (0x%08lX)",
                       "IPCChannelClient::LoseWorker()  the worker was lost",
                       static_cast<int>(groupID), static_cast<unsigned long>(GetLastExitCode(groupID)),
                       static_cast<unsigned long>(GetLastExitCode(groupID)));

    // Emptied before anyone is told, so that the first handler to register
    // again finds the group Idle and relaunches, and the others join it.
    HandlerWalk::TakeAll(GetLock(), walks, groupID, group,
                         [](SessionHandler* handler) { handler->HandlePeerDisconnect(); });
}

SessionHandler* IPCChannelClient::FindSessionHandler(uint32_t groupID, uint32_t destID) {
    ProcessGroup* const found = FindGroup(groupID);
    return found != nullptr ? found->FindHandler(destID) : nullptr;
}

bool IPCChannelClient::AcceptsSender(uint32_t groupID, uint32_t destID,
                                     const SharePacket* packet) {
    if (packet == nullptr || packet->dataSize < 0) return false;
    const std::string sender = SharePacketGetSender(packet);
    if (AcceptsPacketFrom(groupID, destID, packet->data, static_cast<uint32_t>(packet->dataSize),
                          sender, static_cast<DWORD>(SharePacketGetSenderProcessId(packet))))
        return true;
    // The channel reports a worker's end after the packets it sent before:
    // one of them dropped here was held back past the channel's wait, or the
    // loss came from the process watch, ahead of the transport.
    const ProcessGroup* const found = FindGroup(groupID);
    if (found != nullptr && !sender.empty() && found->LostPeerName() == sender)
        WL_LIMITED_LOG("%s. groupID is %d; peer is %s",
                       "IPCChannelClient  a packet of the group's lost worker came after its loss "
                       "was handled: dropped",
                       static_cast<int>(groupID), sender.c_str());
    return false;
}

bool IPCChannelClient::AcceptsPacketFrom(uint32_t groupID, uint32_t destID, const void* data,
                                         uint32_t size, const std::string& sender,
                                         DWORD senderPid) const {
    return HostAcceptsPacket(Groups(), groupID, destID, data, size, sender, senderPid);
}

// The message id is only peeked at until it is known to be 4136, so on false the stream still
// stands at the id for whoever reads it next.
bool IPCChannelClient::HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                                            uint32_t destID) {
    if (destID != static_cast<uint32_t>(kChannelDestID)) return false;
    int32_t messageID = 0;
    if (!PeekMessageID(stream, &messageID) || messageID != kInitProcessCompleteID) return false;
    ReadInt32(stream);
    // A report without a readable name still counts: the group is Ready with
    // no peer, which no packet can match.
    InitProcessCompleteMessage report;
    report.Read(stream);
    OnInitProcessComplete(groupID, report.ipcName);
    return true;
}

bool IPCChannelClient::OnInitProcessComplete(uint32_t groupID, const std::string& name) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return false;
    ProcessGroup& group = *found;
    group.Reported(Runner(), name, GetTickCount64());
    for (const auto& entry : group.Handlers()) entry.second->InitSession();
    WL_LIMITED_LOG("%s. groupID is %d", "IPCChannelClient::OnInitProcessComplete()",
                   static_cast<int>(groupID));
    ForgetDisconnected(name);
    return true;
}

void IPCChannelClient::SendQuit(uint32_t groupID) {
    SerializeStream stream(SerializeStream::kDefaultReserve);
    WriteInt32(stream, kChannelDestID);
    WriteInt32(stream, static_cast<int32_t>(groupID));
    WriteInt32(stream, kQuitProcessID);
    // Unheard, the request changes nothing: the kill timer ends the worker.
    if (!SendRequest(groupID, stream.GetData(), static_cast<uint32_t>(stream.GetSize())))
        DebugLog(
            "Send failed: IPCChannelClient  the quit request did not reach the worker. "
            "groupID is %d",
            static_cast<int>(groupID));
}

bool IPCChannelClient::QuitWorkersAndWait(DWORD timeout) {
    bool clean = true;
    std::vector<HANDLE> waits;
    ForEachGroup([&](uint32_t groupID, ProcessGroup& group) {
        if (!group.Process().IsLive() ||
            WaitForSingleObject(group.Process().Get(), 0) == WAIT_OBJECT_0)
            return;
        // A worker that has not reported cannot hear 4131: it will be ended.
        if (group.State() != ProcessState::Ready) {
            clean = false;
            return;
        }
        SendQuit(groupID);
        // Its coming disconnect is expected.
        group.ForgetPeer();
        waits.push_back(group.Process().Get());
    });
    for (HANDLE process : killTickets.Handles()) waits.push_back(process);

    const ULONGLONG start = GetTickCount64();
    for (size_t first = 0; first < waits.size(); first += MAXIMUM_WAIT_OBJECTS) {
        DWORD left = INFINITE;
        if (timeout != INFINITE) {
            const ULONGLONG spent = GetTickCount64() - start;
            left = spent >= timeout ? 0 : static_cast<DWORD>(timeout - spent);
        }
        const DWORD count =
            static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, waits.size() - first));
        const DWORD result = WaitForMultipleObjects(count, &waits[first], TRUE, left);
        if (result >= WAIT_OBJECT_0 + count) clean = false;
    }
    return clean;
}

bool IPCChannelClient::QuitGroupAndWait(uint32_t groupID, DWORD timeout, DWORD* error) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return true;
    ProcessGroup& group = *found;
    // A launch under way is left to the quit timer, as it always was.
    if (group.HasSessions() || group.State() == ProcessState::Launching) {
        *error = ERROR_BUSY;
        return false;
    }
    group.CancelQuit(Runner());
    const HANDLE process = group.Process().Get();
    if (!group.Process().IsLive() || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        QuitGroupProcess(groupID);
        return true;
    }
    if (group.State() != ProcessState::Ready) {
        // It cannot hear 4131.
        TerminateGroupProcess(groupID);
        *error = ERROR_TIMEOUT;
        return false;
    }
    // The kill ticket keeps the handle open while this waits on it.
    QuitGroupProcess(groupID);
    if (WaitForSingleObject(process, timeout) == WAIT_OBJECT_0) return true;
    *error = ERROR_TIMEOUT;
    return false;
}

bool IPCChannelClient::QuitGroupProcess(uint32_t groupID) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return false;
    SendQuit(groupID);

    ProcessGroup& group = *found;
    // Its coming disconnect must neither end the group's next worker nor
    // tell the sessions that wait for it: GoIdle forgets the peer.
    group.GoIdle(Runner());
    group.ResetLosses();
    group.CancelEndedGrace(Runner());
    ScopedHandle process = group.ReleaseProcess();
    if (!process.IsValid()) return false;
    DebugLog("%s. groupID is %d", "IPCChannelClient  the idle worker was asked to quit",
             static_cast<int>(groupID));
    const uint64_t ticket = killTickets.Add(std::move(process));
    PostDelayedTask([this, ticket] { RunKillTicket(ticket); }, kKillDelay);
    return true;
}

bool IPCChannelClient::TerminateGroupProcess(uint32_t groupID) {
    ProcessGroup* const found = FindGroup(groupID);
    if (found == nullptr) return false;
    ProcessGroup& group = *found;
    group.GoIdle(Runner());
    if (group.Process().IsLive()) {
        DWORD exitCode = STILL_ACTIVE;
        if (!GetExitCodeProcess(group.Process().Get(), &exitCode)) exitCode = STILL_ACTIVE;
        lastExitCodes[groupID] = exitCode;
    }
    return group.TerminateProcess();
}

std::wstring IPCChannelClient::GetWorkerExePath(uint32_t groupID) const {
    const ProcessGroup* const found = FindGroup(groupID);
    return found != nullptr ? GroupLauncher::WorkerExePath(found->ExeName()) : std::wstring();
}

std::wstring IPCChannelClient::GetGroupLoadName(uint32_t groupID) const {
    const ProcessGroup* const found = FindGroup(groupID);
    return found != nullptr ? found->LoadName() : std::wstring();
}

std::wstring IPCChannelClient::GetGroupAppName(uint32_t groupID) const {
    const ProcessGroup* const found = FindGroup(groupID);
    return found != nullptr ? found->AppName() : std::wstring();
}

}  // namespace wl
