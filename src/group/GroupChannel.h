// The part that the host and worker channels share: the groups (one per
// worker process) with their sessions and the peer that sends go to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "channel/IPCChannel.h"
#include "group/ProcessGroup.h"

namespace wl {

class GroupChannel : public IPCChannel {
public:
    // Reads the group's peerName under groupMapLock. Any thread.
    std::string GetPeerName(uint32_t groupID) const override;
    // Window thread.
    bool HasSessionState() const override { return !groupMap.empty(); }

protected:
    // An exclusive hold of groupMapLock.
    class GroupMapGuard : public std::lock_guard<Lock> {
    public:
        explicit GroupMapGuard(const GroupChannel& c) : std::lock_guard<Lock>(c.groupMapLock) {}
    };

    // Guards the structure of groupMap and every group's peerName against the
    // senders' GetPeerName on other threads. The window thread holds it
    // exclusively around every change of groupMap's structure (insert, erase,
    // clear) and every write of a peerName; reads on the window thread need
    // no hold. Held briefly, never across a call out of the channel: a send,
    // GetPeerName or a handler call under it deadlocks (a shared hold inside
    // an exclusive one waits for ever). The innermost lock: taken under the
    // channel's lock (a handler's send asks GetPeerName), never around it.
    mutable Lock groupMapLock;
    GroupMap groupMap;
};

}  // namespace wl
