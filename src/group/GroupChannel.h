// The part that the host and worker channels share: the groups (one per
// worker process) with their sessions and the peer that sends go to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "channel/IPCChannel.h"
#include "group/ProcessGroup.h"

namespace wl {

class GroupChannel : public IPCChannel {
public:
    // Reads the group's peerName under groupMapLock. Any thread.
    std::string GetPeerName(uint32_t groupID) const override;

protected:
    // Guards the structure of groupMap and every group's peerName against the
    // senders' GetPeerName on other threads. The window thread takes it
    // around every change of groupMap's structure (insert, erase, clear) and
    // every write of a peerName; reads on the window thread need no guard.
    // Held briefly, never across a call out of the channel: the lock is not
    // re-entrant, so a send, GetPeerName or a handler call under it
    // deadlocks.
    class GroupMapGuard {
    public:
        explicit GroupMapGuard(const GroupChannel& c) : c_(c) {
            AcquireSRWLockExclusive(&c_.groupMapLock);
        }
        ~GroupMapGuard() { ReleaseSRWLockExclusive(&c_.groupMapLock); }

    private:
        const GroupChannel& c_;
    };

    GroupMap groupMap;
    mutable SRWLOCK groupMapLock = SRWLOCK_INIT;
};

}  // namespace wl
