#include "group/GroupChannel.h"

#include "channel/SrwLockGuard.h"

namespace wl {

std::string GroupChannel::GetPeerName(uint32_t groupID) const {
    SharedLockGuard guard(groupMapLock);
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? it->second.peerName : std::string();
}

}  // namespace wl
