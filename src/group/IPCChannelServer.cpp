#include "group/IPCChannelServer.h"

#include <cwchar>
#include <mutex>
#include <utility>

#include "common/DebugLog.h"
#include "group/CommandLine.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/ServerStub.h"

namespace wl {
namespace {

std::string WideToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    // Measures first, then converts. The length is passed explicitly, so no terminating zero is
    // counted or stored in the result.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &narrow[0], bytes,
                        nullptr, nullptr);
    return narrow;
}


}  // namespace

IPCChannelServer::~IPCChannelServer() {
    CloseListenerDelivery();
    EndAllSessions();
    Shutdown();
}

bool IPCChannelServer::InitChannel(const char* name, uint16_t id, ServerStubFactory stubFactory) {
    factory = stubFactory;
    return Startup(name != nullptr ? name : "", id);
}

bool IPCChannelServer::InitServerByCommandLine(const wchar_t* commandLine) {
    const std::wstring line = commandLine != nullptr ? commandLine : L"";
    const std::wstring hostName = GetCommandLineValue(line, L"destipc=");
    const int32_t sid = _wtoi(GetCommandLineValue(line, L"sid=").c_str());
    if (sid == 0) {
        DebugLog("%s",
                 "IPCChannelServer::InitServerByCommandLine()  no sid= on the command "
                 "line: not started by a workerlink host, nothing sent");
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    const uint32_t groupID =
        static_cast<uint32_t>(_wtoi(GetCommandLineValue(line, L"groupid=").c_str()));
    GroupOf(groupID).SetPeerName(WideToAnsi(hostName));

    SerializeStream stream(SerializeStream::kDefaultReserve);
    WritePacketHeader(stream, sid, static_cast<int32_t>(groupID));
    InitProcessCompleteMessage message(GetIPCName());
    message.Write(stream.AsHandle());
    const bool sent =
        SendRequest(groupID, stream.GetData(), static_cast<uint32_t>(stream.GetSize()));
    if (hostName.empty()) {
        DebugLog("%s. groupID is %d",
                 "IPCChannelServer::InitServerByCommandLine()  no destipc= "
                 "on the command line: no host to report to",
                 static_cast<int>(groupID));
        SetLastError(ERROR_BAD_ARGUMENTS);
    } else if (!sent) {
        DebugLog("%s. groupID is %d; host is %s; channelID is %d",
                 "IPCChannelServer::InitServerByCommandLine()  the host did not take the report",
                 static_cast<int>(groupID), GetPeerName(groupID).c_str(),
                 static_cast<int>(GetChannelID()));
        SetLastError(ERROR_BROKEN_PIPE);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    return true;
}

void IPCChannelServer::EndAllSessions() {
    std::vector<uint32_t> groupIDs;
    for (const auto& entry : Groups()) groupIDs.push_back(entry.first);
    for (uint32_t groupID : groupIDs) {
        ProcessGroup* const found = FindGroup(groupID);
        if (found == nullptr) continue;
        HandlerWalk::TakeAll(GetLock(), walks, groupID, *found,
                             [](SessionHandler* handler) { handler->EndSession(); });
    }
    ClearGroups();
}

void IPCChannelServer::DestroySession(uint32_t groupID, uint32_t id) {
    // A stub may end its session from any thread (Close), while the window
    // thread loses the host and erases the group.
    std::lock_guard<Lock> guard(GetLock());
    RemoveHandlerFromAnyThread(groupID, id);
    HandlerWalk::Forget(walks, groupID, id);
}

void IPCChannelServer::OnDisconnect(const char* peerName) {
    ProcessGroup* lost = nullptr;
    uint32_t groupID = 0;
    if (peerName != nullptr)
        for (auto& entry : Groups())
            if (entry.second.PeerName() == peerName) {
                groupID = entry.first;
                lost = FindGroup(groupID);
                break;
            }
    if (lost != nullptr) {
        HandlerWalk::TakeAll(GetLock(), walks, groupID, *lost,
                             [](SessionHandler* handler) { handler->HandlePeerDisconnect(); });
        EraseGroup(groupID);
    }
    PostQuitMessage(0);
}

SessionHandler* IPCChannelServer::FindSessionHandler(uint32_t groupID, uint32_t destID) {
    ProcessGroup& group = GroupOf(groupID);
    if (SessionHandler* known = group.FindHandler(destID)) return known;
    ServerStub* stub = new ServerStub(GetChannelID(), factory, groupID);
    group.AddHandler(stub->GetID(), stub);
    return stub;
}

bool IPCChannelServer::AcceptsSender(uint32_t groupID, uint32_t destID,
                                     const SharePacket* packet) {
    return packet != nullptr && AcceptsPacketFrom(SharePacketGetSender(packet));
}

bool IPCChannelServer::AcceptsPacketFrom(const std::string& sender) const {
    if (sender.empty()) return false;
    for (const auto& entry : Groups())
        if (entry.second.PeerName() == sender) return true;
    return false;
}

bool IPCChannelServer::HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                                            uint32_t destID) {
    if (destID != static_cast<uint32_t>(kChannelDestID)) return false;
    int32_t messageID = 0;
    // Only peeked at, so a message that is not consumed here stays whole in the stream for the
    // caller.
    if (!PeekMessageID(stream, &messageID) || messageID != kQuitProcessID) return false;
    ReadInt32(stream);
    EndAllSessions();
    PostQuitMessage(0);
    return true;
}

}  // namespace wl
