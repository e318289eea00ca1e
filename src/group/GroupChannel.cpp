#include "group/GroupChannel.h"

#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace wl {

GroupChannel::GroupChannel() : transport(this) {}

GroupChannel::~GroupChannel() = default;

bool GroupChannel::Startup(const std::string& name, uint16_t id) {
    return transport.Startup(name, id);
}

void GroupChannel::Shutdown() {
    transport.Shutdown();
}

bool GroupChannel::SendRequest(uint32_t groupID, const void* data, uint32_t size) {
    return transport.SendRequest(GetPeerName(groupID), data, size);
}

bool GroupChannel::SendRequestSync(uint32_t groupID, const void* data, uint32_t size,
                                   SharePacket** response, uint32_t reserved1, uint32_t wait,
                                   uint32_t reserved2) {
    return transport.SendRequestSync(GetPeerName(groupID), data, size, response, reserved1, wait,
                                     reserved2);
}

bool GroupChannel::SendResponse(uint32_t groupID, const void* data, uint32_t size,
                                uint32_t serial) {
    return transport.SendResponse(GetPeerName(groupID), data, size, serial);
}

std::string GroupChannel::GetPeerName(uint32_t groupID) const {
    std::shared_lock<Lock> guard(groupMapLock);
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? it->second.PeerName() : std::string();
}

ProcessGroup* GroupChannel::FindGroup(uint32_t groupID) {
    const GroupMap::iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? &it->second : nullptr;
}

const ProcessGroup* GroupChannel::FindGroup(uint32_t groupID) const {
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? &it->second : nullptr;
}

ProcessGroup* GroupChannel::FindGroupFromAnyThread(uint32_t groupID) {
    std::shared_lock<Lock> guard(groupMapLock);
    return FindGroup(groupID);
}

void GroupChannel::RemoveHandlerFromAnyThread(uint32_t groupID, uint32_t id) {
    std::shared_lock<Lock> guard(groupMapLock);
    if (ProcessGroup* const group = FindGroup(groupID)) group->RemoveHandler(id);
}

ProcessGroup& GroupChannel::GroupOf(uint32_t groupID) {
    GroupMap::iterator it = groupMap.find(groupID);
    if (it == groupMap.end()) {
        std::lock_guard<Lock> guard(groupMapLock);
        it = groupMap
                 .emplace(std::piecewise_construct, std::forward_as_tuple(groupID),
                          std::forward_as_tuple(groupMapLock))
                 .first;
    }
    return it->second;
}

void GroupChannel::EraseGroup(uint32_t groupID) {
    std::lock_guard<Lock> guard(groupMapLock);
    groupMap.erase(groupID);
}

void GroupChannel::ClearGroups() {
    std::lock_guard<Lock> guard(groupMapLock);
    groupMap.clear();
}

bool GroupChannel::SetDelivery(uint32_t mode) {
    return transport.SetDelivery(mode, !groupMap.empty());
}

void GroupChannel::OnChannelPacket(SerializeStream& stream, uint32_t groupID, uint32_t destID,
                                   const SharePacket* packet) {
    if (!AcceptsSender(groupID, destID, packet)) return;
    if (HandleChannelMessage(stream, groupID, destID)) return;
    std::lock_guard<Lock> guard(GetLock());
    PacketReceiver* handler = FindSessionHandler(groupID, destID);
    if (handler != nullptr) handler->OnReceivePacket(stream, packet);
}

void GroupChannel::OnPeerLost(const char* peerName) {
    OnDisconnect(peerName);
}

void GroupChannel::OnDestroyDue() {
    delete this;
}

}  // namespace wl
