#include "group/IPCChannelClient.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/DebugLog.h"
#include "common/LogLimit.h"
#include "group/LaunchPool.h"
#include "group/LaunchSettings.h"
#include "group/WorkerLaunch.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {
namespace {

// Numbers the launches of the process in the log lines.
std::atomic<uint32_t> launchTickets{0};

// Whether the process `pid` that speaks as `name` is the group's current
// worker: the name it reported and, once the launch has reported the
// process, that process (whose id no other process gets while the group
// holds its handle).
bool IsCurrentWorker(const ProcessGroup& group, const std::string& name, DWORD pid) {
    if (group.peerName.empty() || group.peerName != name) return false;
    return !group.process.IsLive() || group.process.Pid() == pid;
}

}  // namespace

IPCChannelClient::IPCChannelClient() = default;

IPCChannelClient::~IPCChannelClient() {
    CloseListenerDelivery();
    // Closes the task runner: a launch's report not yet run ends its worker
    // as it goes, a launch still running finds the runner closed and ends
    // its own, and the delays go unrun.
    Shutdown();
    for (auto& entry : groupMap) TerminateGroupProcess(entry.first);
    // The kill delays went with the runner; killTickets ends their processes.
    GroupMapGuard guard(*this);
    groupMap.clear();
}

bool IPCChannelClient::InitChannel(const char* name, uint16_t id) {
    return Startup(name != nullptr ? name : "", id);
}

bool IPCChannelClient::CreateSession(SessionHandler* handler) {
    if (handler == nullptr) return false;
    if (!WindowThread().IsCurrent()) return false;
    const uint32_t groupID = handler->GetGroupID();
    if (groupID >= kGroupIDLimit) return false;

    GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) {
        GroupMapGuard guard(*this);
        it = groupMap.emplace(groupID, ProcessGroup()).first;
    }
    ProcessGroup& group = it->second;
    const uint32_t id = handler->GetID();
    if (group.handlerMap.count(id) != 0) return false;

    if (group.loadName.empty()) group.loadName = handler->GetLoadName();
    if (group.exeName.empty()) group.exeName = handler->GetExeName();
    if (group.appName.empty()) group.appName = handler->GetAppName();

    if (group.handlerMap.empty()) {
        DebugLog("IPCChannelClient::CreateSession()  the group's first session. groupID is %d",
                 static_cast<int>(groupID));
        CancelTask(group.quitTask);
        if (group.state == ProcessState::Created) TerminateGroupProcess(groupID);
    }

    switch (group.state) {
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
        group.handlerMap[id] = handler;
    }
    WatchHandshake(handler);
    return true;
}

bool IPCChannelClient::SetGroupLaunchArguments(uint32_t groupID, const wchar_t* text,
                                               bool passChannelID) {
    if (groupID >= kGroupIDLimit || !WindowThread().IsCurrent()) return false;
    GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) {
        GroupMapGuard guard(*this);
        it = groupMap.emplace(groupID, ProcessGroup()).first;
    }
    it->second.launchArguments = text != nullptr ? text : L"";
    it->second.passChannelID = passChannelID;
    return true;
}

uint32_t IPCChannelClient::RelaunchDelay(const ProcessGroup& group) const {
    const uint32_t spacing = relaunchSpacing.load();
    if (spacing == 0 || group.quickLosses < 2) return 0;
    const uint32_t steps = std::min<uint32_t>(group.quickLosses - 2, 3);
    const uint64_t delay = uint64_t(spacing) << steps;
    return delay > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(delay);
}

void IPCChannelClient::QueueLaunch(uint32_t groupID, ProcessGroup& group) {
    const uint32_t delay = RelaunchDelay(group);
    if (delay == 0) {
        SubmitLaunch(groupID, group);
        return;
    }
    group.state = ProcessState::Launching;
    group.launchDelayed = true;
    DebugLog("%s. groupID is %d; losses in a row %u; launch in %u ms",
             "IPCChannelClient::QueueLaunch()  the worker keeps failing: relaunch spaced",
             static_cast<int>(groupID), group.quickLosses, delay);
    CancelTask(group.launchTask);
    group.launchTask = PostDelayedTask([this, groupID] { OnLaunchDue(groupID); }, delay);
}

void IPCChannelClient::OnLaunchDue(uint32_t groupID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end() || !it->second.launchDelayed) return;
    it->second.launchDelayed = false;
    if (it->second.state != ProcessState::Launching) return;
    SubmitLaunch(groupID, it->second);
}

void IPCChannelClient::CancelDelayedLaunch(uint32_t groupID, ProcessGroup& group) {
    if (!group.launchDelayed) return;
    group.launchDelayed = false;
    CancelTask(group.launchTask);
}

void IPCChannelClient::SubmitLaunch(uint32_t groupID, ProcessGroup& group) {
    std::unique_ptr<LaunchRecord> record(new LaunchRecord());
    record->groupID = groupID;
    record->sid = static_cast<uint32_t>(kChannelDestID);
    record->exePath = GetWorkerExePath(groupID);
    record->loadName = GetGroupLoadName(groupID);
    record->appName = GetGroupAppName(groupID);
    const LaunchSettings* settings = LaunchSettings::Current();
    if (settings != nullptr) record->appConfig = settings->GetServerAppConfig();
    record->groupArguments = group.launchArguments;
    if (group.passChannelID) record->channelID = static_cast<int32_t>(GetChannelID());
    record->hostName = GetIPCName();
    record->runner = GetTaskRunner();
    record->reports = this;
    record->ticket = ++launchTickets;
    group.state = ProcessState::Launching;
    DebugLog("%s. groupID is %d; ticket is %u", "IPCChannelClient::QueueLaunch()",
             static_cast<int>(groupID), record->ticket);
    if (QueueLaunchWorkItem(record.get())) {
        record.release();
        return;
    }
    // Refused by the pool: report it as a failed launch, so that the next
    // CreateSession tries again instead of the group waiting for ever.
    const DWORD error = GetLastError();
    OnCreateProcessFailed(groupID, error != 0 ? error : ERROR_NOT_ENOUGH_QUOTA);
}

bool IPCChannelClient::QueueLaunchWorkItem(LaunchRecord* record) {
    return LaunchPool::Submit(record);
}

void IPCChannelClient::DestroySession(uint32_t groupID, uint32_t id) {
    ProcessGroup* group = nullptr;
    {
        // Groups are never erased before destruction; the guard only keeps
        // the lookup clear of an insert on the window thread.
        std::shared_lock<Lock> guard(groupMapLock);
        const GroupMap::iterator it = groupMap.find(groupID);
        if (it != groupMap.end()) group = &it->second;
    }
    if (group == nullptr) return;
    std::lock_guard<Lock> guard(GetLock());
    group->handlerMap.erase(id);
    HandlerWalk::Forget(walks, groupID, id);
    DebugLog("%s. groupID is %d; id is %d", "IPCChannelClient::DestroySession()",
             static_cast<int>(groupID), static_cast<int>(id));
    if (!group->handlerMap.empty()) return;
    if (WindowThread().IsCurrent()) {
        ArmQuit(groupID, *group);
        return;
    }
    // The group's tasks are the window thread's: armed there, if the group
    // is still empty by then.
    PostTask([this, groupID] {
        const GroupMap::iterator it = groupMap.find(groupID);
        if (it != groupMap.end() && it->second.handlerMap.empty()) ArmQuit(groupID, it->second);
    });
}

void IPCChannelClient::ArmQuit(uint32_t groupID, ProcessGroup& group) {
    CancelTask(group.quitTask);
    group.quitTask = PostDelayedTask([this, groupID] { QuitProcessInteral(groupID); }, kQuitDelay);
}

void IPCChannelClient::RunKillTicket(uint64_t ticket) {
    killTickets.Run(ticket);
}

void IPCChannelClient::WatchHandshake(SessionHandler* handler) {
    if (handler == nullptr || !WindowThread().IsCurrent()) return;
    const uint32_t groupID = handler->GetGroupID();
    const uint32_t id = handler->GetID();
    TaskRunner* runner = GetTaskRunner().get();
    const GroupMap::iterator it = groupMap.find(groupID);
    const uint32_t timeout = handler->GetHandshakeTimeout();
    if (timeout == 0 || handler->IsInitialized() || it == groupMap.end() ||
        it->second.handlerMap.count(id) == 0) {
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
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    const auto entry = it->second.handlerMap.find(id);
    if (entry == it->second.handlerMap.end() || entry->second->IsInitialized()) return;
    uint32_t stage = 0;
    switch (it->second.state) {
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
    entry->second->OnHandshakeOverdue(stage, timeout);
}

template <typename Visit>
void IPCChannelClient::VisitHandlers(uint32_t groupID, Visit visit) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    std::unique_lock<Lock> guard(GetLock());
    HandlerWalk walk(walks, groupID, it->second.handlerMap);
    for (;;) {
        SessionHandler* handler = walk.Next();
        guard.unlock();
        if (handler == nullptr) break;
        visit(handler);
        guard.lock();
    }
}

uint32_t IPCChannelClient::GetLastExitCode(uint32_t groupID) const {
    const auto it = lastExitCodes.find(groupID);
    return it != lastExitCodes.end() ? it->second : static_cast<uint32_t>(STILL_ACTIVE);
}

void IPCChannelClient::OnCreateProcessFinished(uint32_t groupID, ScopedHandle process) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    ProcessGroup& group = it->second;
    group.process.Reset(process.Take());
    if (group.state != ProcessState::Ready) group.state = ProcessState::Created;
    // Until the worker reports, the transport cannot tell of its end; once it
    // has, the watch is there in case the transport does not.
    const DWORD pid = group.process.Pid();
    group.process.Watch(GetTaskRunner(), [this, groupID, pid] { OnProcessEnded(groupID, pid); });
    if (group.state == ProcessState::Created)
        PostDelayedTask([this, groupID, pid] { OnReportOverdue(groupID, pid); }, kReportOverdueMs);
    DebugLog("%s. groupID is %d", "IPCChannelClient::OnCreateProcessFinished()",
             static_cast<int>(groupID));
}

void IPCChannelClient::OnReportOverdue(uint32_t groupID, DWORD pid) {
    const GroupMap::iterator it = groupMap.find(groupID);
    // Reported, lost, ended or relaunched meanwhile.
    if (it == groupMap.end() || it->second.state != ProcessState::Created ||
        !it->second.process.IsLive() || it->second.process.HasEnded() ||
        it->second.process.Pid() != pid)
        return;
    WL_LIMITED_LOG("%s %u ms after its start (its report lost on the way, or its link to the "
                   "host refused). groupID is %d; pid is %lu",
                   "IPCChannelClient  the worker has not reported", kReportOverdueMs,
                   static_cast<int>(groupID), static_cast<unsigned long>(pid));
}

void IPCChannelClient::OnProcessEnded(uint32_t groupID, DWORD pid) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    WorkerProcess& process = it->second.process;
    // A watch cancelled after it fired leaves a stale task behind.
    if (process.WatchedPid() == 0 || process.WatchedPid() != pid) return;
    process.CancelWatch();
    if (process.Pid() != pid) return;
    if (it->second.state == ProcessState::Created) {
        LoseWorker(it);
        return;
    }
    if (it->second.state != ProcessState::Ready) return;
    CancelTask(it->second.endedTask);
    it->second.endedTask =
        PostDelayedTask([this, groupID] { OnEndedGraceOver(groupID); }, kEndedGrace);
}

void IPCChannelClient::OnEndedGraceOver(uint32_t groupID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    ProcessGroup& group = it->second;
    // Lost meanwhile (and perhaps relaunched), or asked to quit.
    if (group.state != ProcessState::Ready || group.peerName.empty() || !group.process.HasEnded())
        return;
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(group.process.Get(), &exitCode);
    WL_LIMITED_LOG("%s. groupID is %d; peer is %s; pid is %lu; exit code is %lu",
                   "IPCChannelClient::OnProcessEnded()  the worker ended, and the transport did "
                   "not report it: lost all the same",
                   static_cast<int>(groupID), group.peerName.c_str(),
                   static_cast<unsigned long>(group.process.Pid()),
                   static_cast<unsigned long>(exitCode));
    LoseWorker(it);
}

void IPCChannelClient::OnCreateProcessFailed(uint32_t groupID, DWORD launchError) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return;
    const uint32_t error = static_cast<uint32_t>(launchError);
    it->second.process.Reset(nullptr);
    it->second.state = ProcessState::Idle;
    ForgetPeer(it->second);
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
    GroupMap::iterator lost = groupMap.end();
    for (GroupMap::iterator it = groupMap.begin(); it != groupMap.end(); ++it) {
        if (it->second.peerName != name) continue;
        if (lost == groupMap.end()) lost = it;
        if (it->second.process.HasEnded()) {
            lost = it;
            break;
        }
    }
    // A worker that was lost, asked to quit or ended has no name any more:
    // its end changes nothing.
    if (lost == groupMap.end()) return;
    LoseWorker(lost);
    // Another group's worker reported the same name: its own end must be
    // reported too, not taken for a repeat of this one.
    for (const auto& entry : groupMap) {
        if (entry.second.peerName != name) continue;
        ForgetDisconnected(name);
        break;
    }
}

void IPCChannelClient::ForgetPeer(ProcessGroup& group) {
    if (group.peerName.empty()) return;
    GroupMapGuard guard(*this);
    group.peerName.clear();
}

void IPCChannelClient::LoseWorker(GroupMap::iterator it) {
    const uint32_t groupID = it->first;
    ProcessGroup& group = it->second;
    CancelTask(group.endedTask);
    const bool live = group.process.IsLive();
    // A worker that served a while was no crash loop: the spacing starts afresh.
    if (group.state == ProcessState::Ready && group.readySince != 0 &&
        GetTickCount64() - group.readySince >= kSettledMs)
        group.quickLosses = 0;
    if (group.quickLosses < 0xFFFF) ++group.quickLosses;
    if (!group.peerName.empty()) group.lostPeerName = group.peerName;
    TerminateGroupProcess(groupID);
    // STILL_ACTIVE: its channel went away while it ran, and it was ended here.
    if (live)
        WL_LIMITED_LOG("%s. groupID is %d; exit code is %lu (0x%08lX)",
                       "IPCChannelClient::LoseWorker()  the worker was lost",
                       static_cast<int>(groupID), static_cast<unsigned long>(GetLastExitCode(groupID)),
                       static_cast<unsigned long>(GetLastExitCode(groupID)));

    // Emptied before anyone is told, so that the first handler to register
    // again finds the group Idle and relaunches, and the others join it.
    HandlerWalk::TakeAll(GetLock(), walks, groupID, it->second.handlerMap,
                         [](SessionHandler* handler) { handler->HandlePeerDisconnect(); });
}

SessionHandler* IPCChannelClient::FindSessionHandler(uint32_t groupID, uint32_t destID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return nullptr;
    const auto handler = it->second.handlerMap.find(destID);
    return handler != it->second.handlerMap.end() ? handler->second : nullptr;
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
    const GroupMap::const_iterator it = groupMap.find(groupID);
    if (it != groupMap.end() && !sender.empty() && it->second.lostPeerName == sender)
        WL_LIMITED_LOG("%s. groupID is %d; peer is %s",
                       "IPCChannelClient  a packet of the group's lost worker came after its loss "
                       "was handled: dropped",
                       static_cast<int>(groupID), sender.c_str());
    return false;
}

bool IPCChannelClient::AcceptsPacketFrom(uint32_t groupID, uint32_t destID, const void* data,
                                         uint32_t size, const std::string& sender,
                                         DWORD senderPid) const {
    if (sender.empty()) return false;
    const GroupMap::const_iterator it = groupMap.find(groupID);
    if (destID == static_cast<uint32_t>(kChannelDestID)) {
        SerializeStream stream = SerializeStream::Borrow(data, static_cast<int32_t>(size));
        int32_t dest = 0;
        int32_t group = 0;
        int32_t messageID = 0;
        if (ReadPacketHeader(stream, &dest, &group) && PeekMessageID(stream, &messageID) &&
            messageID == kInitProcessCompleteID) {
            // A worker reports only itself, and a group's worker is the
            // process that the group launched. While the launch has not
            // reported its process yet there is no handle to check against:
            // the report is then taken on its name, unless that name is
            // already another group's worker (one process serves one group).
            ReadInt32(stream);
            InitProcessCompleteMessage report;
            if (!report.Read(stream) || report.ipcName != sender) return false;
            if (it != groupMap.end() && it->second.process.IsLive())
                return it->second.process.Pid() == senderPid;
            for (const auto& entry : groupMap)
                if (entry.first != groupID && IsCurrentWorker(entry.second, sender, senderPid))
                    return false;
            return true;
        }
    }
    return it != groupMap.end() && IsCurrentWorker(it->second, sender, senderPid);
}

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
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return false;
    ProcessGroup& group = it->second;
    {
        GroupMapGuard guard(*this);
        group.peerName = name;
    }
    group.state = ProcessState::Ready;
    group.readySince = GetTickCount64();
    CancelDelayedLaunch(groupID, group);
    for (const auto& entry : group.handlerMap) entry.second->InitSession();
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
    for (auto& entry : groupMap) {
        ProcessGroup& group = entry.second;
        if (!group.process.IsLive() || WaitForSingleObject(group.process.Get(), 0) == WAIT_OBJECT_0)
            continue;
        // A worker that has not reported cannot hear 4131: it will be ended.
        if (group.state != ProcessState::Ready) {
            clean = false;
            continue;
        }
        SendQuit(entry.first);
        // Its coming disconnect is expected.
        ForgetPeer(group);
        waits.push_back(group.process.Get());
    }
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
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return true;
    ProcessGroup& group = it->second;
    // A launch under way is left to the quit timer, as it always was.
    if (!group.handlerMap.empty() || group.state == ProcessState::Launching) {
        *error = ERROR_BUSY;
        return false;
    }
    CancelTask(group.quitTask);
    const HANDLE process = group.process.Get();
    if (!group.process.IsLive() || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        QuitProcessInteral(groupID);
        return true;
    }
    if (group.state != ProcessState::Ready) {
        // It cannot hear 4131.
        TerminateGroupProcess(groupID);
        *error = ERROR_TIMEOUT;
        return false;
    }
    // The kill ticket keeps the handle open while this waits on it.
    QuitProcessInteral(groupID);
    if (WaitForSingleObject(process, timeout) == WAIT_OBJECT_0) return true;
    *error = ERROR_TIMEOUT;
    return false;
}

bool IPCChannelClient::QuitProcessInteral(uint32_t groupID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return false;
    SendQuit(groupID);

    ProcessGroup& group = it->second;
    group.state = ProcessState::Idle;
    group.quickLosses = 0;
    CancelDelayedLaunch(groupID, group);
    // Its coming disconnect must neither end the group's next worker nor
    // tell the sessions that wait for it.
    ForgetPeer(group);
    CancelTask(group.endedTask);
    ScopedHandle process = group.process.Release();
    if (!process.IsValid()) return false;
    DebugLog("%s. groupID is %d", "IPCChannelClient  the idle worker was asked to quit",
             static_cast<int>(groupID));
    const uint64_t ticket = killTickets.Add(std::move(process));
    PostDelayedTask([this, ticket] { RunKillTicket(ticket); }, kKillDelay);
    return true;
}

bool IPCChannelClient::TerminateGroupProcess(uint32_t groupID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return false;
    ProcessGroup& group = it->second;
    group.state = ProcessState::Idle;
    CancelDelayedLaunch(groupID, group);
    ForgetPeer(group);
    if (group.process.IsLive()) {
        DWORD exitCode = STILL_ACTIVE;
        if (!GetExitCodeProcess(group.process.Get(), &exitCode)) exitCode = STILL_ACTIVE;
        lastExitCodes[groupID] = exitCode;
    }
    return group.process.Terminate();
}

std::wstring IPCChannelClient::GetWorkerExePath(uint32_t groupID) const {
    const GroupMap::const_iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) return std::wstring();
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    const size_t slash = folder.rfind(L'\\');
    folder.erase(slash == std::wstring::npos ? 0 : slash + 1);
    return folder + it->second.exeName;
}

std::wstring IPCChannelClient::GetGroupLoadName(uint32_t groupID) const {
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? it->second.loadName : std::wstring();
}

std::wstring IPCChannelClient::GetGroupAppName(uint32_t groupID) const {
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? it->second.appName : std::wstring();
}

}  // namespace wl
