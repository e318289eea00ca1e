#include "GroupTestSupport.h"

#include <tlhelp32.h>

#include "manager/ChannelManager.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

namespace grouptest {

void HostHandler::EndSession() {
    wl::SessionChannel* channel = GetChannel();
    if (channel == nullptr) return;
    wl::DestroySessionMessage message;
    SendRequest(&message);
    channel->DestroySession(GetGroupID(), GetID());
}

bool HostHandler::OnMessage(uint32_t messageID, wl::SerializeStream& stream) {
    // Recorded before the callback runs, so the list already includes the message when the
    // callback looks. Without a callback the message counts as handled.
    messages.push_back(messageID);
    return onMessage ? onMessage(messageID, stream) : true;
}

void HostHandler::OnPeerLost() {
    ++peerLost;
    if (onPeerLost) onPeerLost(this);
}

wl::ProcessState ProbeClient::State(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr ? group->State() : wl::ProcessState::Idle;
}

HANDLE ProbeClient::Process(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr ? group->Process().Get() : nullptr;
}

std::string ProbeClient::PeerName(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr ? group->PeerName() : std::string();
}

size_t ProbeClient::SessionCount(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr ? group->Handlers().size() : 0;
}

bool ProbeClient::QuitArmed(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr && GetTaskRunner()->IsPending(group->QuitTask());
}

bool ProbeClient::LaunchArmed(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr && GetTaskRunner()->IsPending(group->LaunchTask());
}

void ProbeClient::SetProcess(uint32_t groupID, HANDLE process) {
    wl::ProcessGroupTestAccess::SetProcess(GroupOf(groupID), process);
}

void ProbeClient::SetState(uint32_t groupID, wl::ProcessState state) {
    wl::ProcessGroupTestAccess::SetState(GroupOf(groupID), state);
}

void ProbeClient::SetPeerName(uint32_t groupID, const std::string& name) {
    GroupOf(groupID).SetPeerName(name);
}

bool ProbeClient::QueueLaunchWorkItem(wl::LaunchRecord* record) {
    if (refuseQueue) return false;
    const std::wstring line = wl::BuildWorkerCommandLine(
        record->exePath, record->loadName, record->appName, record->appConfig,
        record->groupArguments, std::wstring(record->hostName.begin(), record->hostName.end()),
        static_cast<int32_t>(record->sid), static_cast<int32_t>(record->groupID),
        record->channelID);
    if (!wl::IPCChannelClient::QueueLaunchWorkItem(record)) return false;
    lastCommandLine = line;
    ++queued;
    return true;
}

std::string ProbeServer::PeerName(uint32_t groupID) const {
    const wl::ProcessGroup* const group = FindGroup(groupID);
    return group != nullptr ? group->PeerName() : std::string();
}

std::vector<uint32_t> ProbeServer::SessionIDs(uint32_t groupID) const {
    std::vector<uint32_t> ids;
    const wl::ProcessGroup* const group = FindGroup(groupID);
    if (group != nullptr)
        for (const auto& entry : group->Handlers()) ids.push_back(entry.first);
    return ids;
}

ProbeClient* AddClient(uint16_t id, const std::string& name) {
    ProbeClient* channel = new ProbeClient();
    if (!channel->InitChannel(name.c_str(), id) ||
        !wl::ChannelManager::Instance().AddHostChannel(id, channel)) {
        delete channel;
        return nullptr;
    }
    return channel;
}

ProbeServer* AddServer(uint16_t id, const std::string& name, ServerStubFactory factory) {
    ProbeServer* channel = new ProbeServer();
    if (!channel->InitChannel(name.c_str(), id, factory) ||
        !wl::ChannelManager::Instance().AddWorkerChannel(id, channel)) {
        delete channel;
        return nullptr;
    }
    return channel;
}

SlotGuard::~SlotGuard() {
    // This may meet an empty slot: ChannelSlotTest destroys again in its tear-down after a test
    // that has already done so.
    wl::ChannelManager::Instance().DestroyChannel(id);
}

std::vector<uint8_t> PacketBytes(int32_t destID, int32_t groupID, int32_t messageID,
                                 const std::string* text) {
    wl::SerializeStream stream;
    wl::WritePacketHeader(stream, destID, groupID);
    wl::WriteInt32(stream, messageID);
    // A null text adds nothing, while an empty one is still written as a string. With "w_x", 4 + 4
    // + 3 = 11 bytes follow the header: message id, length and characters.
    if (text != nullptr) wl::WriteString(stream, *text);
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetSize());
}

bool Dispatch(wl::GroupChannel& channel, const std::vector<uint8_t>& bytes,
              int32_t* remainingAfter) {
    wl::SerializeStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    int32_t dest = 0;
    int32_t group = 0;
    if (!wl::ReadPacketHeader(stream, &dest, &group)) return false;
    if (channel.HandleChannelMessage(stream, static_cast<uint32_t>(group),
                                     static_cast<uint32_t>(dest))) {
        if (remainingAfter != nullptr) *remainingAfter = stream.GetRemaining();
        return true;
    }
    if (remainingAfter != nullptr) *remainingAfter = stream.GetRemaining();
    SharePacket packet = {};
    packet.dataSize = static_cast<int32_t>(bytes.size());
    channel.GetLock().lock();
    wl::PacketReceiver* handler =
        channel.FindSessionHandler(static_cast<uint32_t>(group), static_cast<uint32_t>(dest));
    if (handler != nullptr) handler->OnReceivePacket(stream, &packet);
    channel.GetLock().unlock();
    return false;
}

std::vector<DWORD> LiveChildren(const std::wstring& exe) {
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
        if (_wcsicmp(entry.szExeFile, exe.c_str()) != 0) continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        // An ended process can still be opened while someone holds a handle to it. Its handle is
        // then signalled, so a wait of zero sorts it out.
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
            children.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return children;
}

::testing::AssertionResult WaitNoChildren(DWORD timeoutMs, const std::wstring& exe) {
    // The count goes into the failure text, so a timeout tells how many children were left.
    return PumpUntil(
        "no live child process", [&exe] {
            const size_t live = LiveChildren(exe).size();
            return live == 0 ? ::testing::AssertionSuccess()
                             : ::testing::AssertionFailure() << live << " still live";
        },
        timeoutMs);
}

std::wstring SelfExeName() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path);
    const size_t slash = full.rfind(L'\\');
    // The snapshot lists bare file names, so the folder is cut off: C:\bin\t.exe gives t.exe.
    return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

}  // namespace grouptest
