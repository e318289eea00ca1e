#include "TestChannel.h"

#include <cstring>

#include "serialize/PacketFrame.h"
#include "session/SessionHandler.h"

namespace wltest {

TestChannel::~TestChannel() {
    if (onDestroy) onDestroy();
    // Shut down while this class's overrides and vectors still exist; after this destructor a
    // virtual call would no longer reach them.
    Shutdown();
    if (destroyed != nullptr) *destroyed = true;
}

bool TestChannel::Init(const std::string& name, uint16_t id) {
    return Startup(name, id);
}

void TestChannel::SetPeer(uint32_t groupID, const std::string& peerName) {
    GroupOf(groupID).SetPeerName(peerName);
}

void TestChannel::AddHandler(wl::SessionHandler* handler) {
    GetLock().lock();
    GroupOf(handler->GetGroupID()).AddHandler(handler->GetID(), handler);
    GetLock().unlock();
}

void TestChannel::DestroySession(uint32_t groupID, uint32_t id) {
    GetLock().lock();
    if (wl::ProcessGroup* group = FindGroup(groupID)) group->RemoveHandler(id);
    GetLock().unlock();
}

wl::TaskId TestChannel::PostTimer(uint32_t kind, uint32_t delayMs, uint32_t parameter) {
    return PostDelayedTask(
        [this, kind, parameter] {
            timers.emplace_back(kind, parameter);
            if (onTimer) onTimer(kind, parameter);
        },
        delayMs);
}

void TestChannel::OnDisconnect(const char* peerName) {
    disconnects.push_back(peerName);
    for (const auto& entry : Groups()) {
        if (entry.second.PeerName() != peerName) continue;
        const auto handlers = entry.second.Handlers();
        for (const auto& h : handlers) h.second->HandlePeerDisconnect();
        break;
    }
}

wl::SessionHandler* TestChannel::FindSessionHandler(uint32_t groupID, uint32_t destID) {
    findCalls.emplace_back(groupID, destID);
    if (const wl::ProcessGroup* group = FindGroup(groupID))
        if (wl::SessionHandler* known = group->FindHandler(destID)) return known;
    if (!createHandler) return nullptr;
    wl::SessionHandler* made = createHandler(groupID, destID);
    if (made != nullptr) AddHandler(made);
    return made;
}

bool TestChannel::HandleChannelMessage(wl::SerializeStream& stream, uint32_t groupID,
                                       uint32_t destID) {
    if (destID != kChannelDest) {
        ++sessionPacketsOffered;
        return false;
    }
    ChannelPacket packet;
    packet.groupID = groupID;
    packet.messageID = wl::ReadInt32(stream);
    // Destination and group are already read: of the ints {kChannelDest, 1, 4136, 77}, 4136
    // becomes messageID and the 4 bytes of 77 go to rest.
    const int32_t left = stream.GetRemaining();
    if (left > 0) {
        const uint8_t* bytes = stream.ReadSpan(left);
        packet.rest.assign(bytes, bytes + left);
    }
    channelPackets.push_back(packet);
    if (onChannelPacket) onChannelPacket(packet);
    return true;
}

bool RecordingHandler::OnMessage(uint32_t messageID, wl::SerializeStream& stream) {
    const bool wasInitialized = IsInitialized();
    if (onMessage) {
        // Recorded before the callback, which may destroy the channel; value stays 0 because the
        // stream is left for the callback to read.
        received.push_back({messageID, 0, wasInitialized, stream.IsFailed()});
        return onMessage(messageID, stream);
    }
    const int32_t value = stream.GetRemaining() >= 4 ? wl::ReadInt32(stream) : 0;
    received.push_back({messageID, value, wasInitialized, stream.IsFailed()});
    return true;
}

std::string ChildArg(int argc, wchar_t** argv, const wchar_t* key) {
    const size_t n = wcslen(key);
    for (int i = 1; i < argc; ++i) {
        if (wcsncmp(argv[i], key, n) == 0) {
            std::string value;
            // Keeps only the low byte of each character, so values must be ASCII.
            for (const wchar_t* p = argv[i] + n; *p != 0; ++p) value.push_back(static_cast<char>(*p));
            return value;
        }
    }
    return std::string();
}

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace wltest
