/*
 * Looks up a peer name under a shared hold and returns a copy that outlives it.
 */
#include "group/GroupChannel.h"

#include <shared_mutex>

namespace wl {

std::string GroupChannel::GetPeerName(uint32_t groupID) const {
    std::shared_lock<Lock> guard(groupMapLock);
    const GroupMap::const_iterator it = groupMap.find(groupID);
    return it != groupMap.end() ? it->second.peerName : std::string();
}

}  // namespace wl
