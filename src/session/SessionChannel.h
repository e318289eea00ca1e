// What a session end uses of its channel: the group channel (a layer above),
// which holds the transport part (IPCChannel) and the groups that the
// sessions belong to. A session keeps no pointer to it and asks the session
// directory on every use, since a channel may be destroyed between two calls.
//
// Threads: the sends and GetPeerName from any thread; DestroySession as
// stated there; the transport's calls as IPCChannel states them.
// Lifetime: valid while the channel's own window thread runs the caller
// (only that thread destroys a channel).
#pragma once

#include <cstdint>
#include <string>

#include "TrelmIPC.h"

namespace wl {

class IPCChannel;

class SessionChannel {
public:
    // The transport: the IPC name, turns, the listener delivery, the
    // window and listener threads.
    virtual IPCChannel& GetTransport() = 0;
    // Sends to the group's peer (see IPCChannel::SendRequest); a group
    // without a peer sends to nobody and fails.
    virtual bool SendRequest(uint32_t groupID, const void* data, uint32_t size) = 0;
    virtual bool SendRequestSync(uint32_t groupID, const void* data, uint32_t size,
                                 SharePacket** response, uint32_t reserved1, uint32_t wait,
                                 uint32_t reserved2) = 0;
    virtual bool SendResponse(uint32_t groupID, const void* data, uint32_t size,
                              uint32_t serial) = 0;
    // The IPC name of the group's peer that the sends go to; "" when there
    // is no such group; never creates one. Any thread.
    virtual std::string GetPeerName(uint32_t groupID) const = 0;
    // Unregisters the session `id` of the group; also from inside the
    // session's own callback, and (a worker stub's Close, a host stub
    // destroyed off its thread) from another thread.
    virtual void DestroySession(uint32_t groupID, uint32_t id) = 0;

protected:
    ~SessionChannel() = default;
};

}  // namespace wl
