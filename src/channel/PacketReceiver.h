// What a channel hands a received packet to: the end of a session that the
// packet's routing header names (SessionHandler, a layer above). The channel
// knows receivers only through this interface.
//
// Thread: the channel's window thread, under the channel's lock (EnterLock).
// Lifetime: not owned by the channel. A receiver leaves its channel
// (DestroySession) before it goes, and may do so from inside the call.
#pragma once

#include "TrelmIPC.h"

namespace wl {

class SerializeStream;

class PacketReceiver {
public:
    // `stream` is positioned after the routing header and, like `packet` (its
    // kind and serial), valid only during the call. True when handled.
    virtual bool OnReceivePacket(SerializeStream& stream, const SharePacket* packet) = 0;
    // A turn of the window thread's loop that the receiver asked for
    // (IPCChannel::RequestTurn), to go on with work it does a bounded part of
    // at a time. Same thread and lock as a packet.
    virtual void OnTurn() {}

    // Listener delivery (ListenerDelivery, the channel's listener-thread
    // mode): a packet of the receiver handed over on the channel's listener
    // thread as it arrived, not under the channel's lock; `stream` and
    // `packet` as for OnReceivePacket.
    virtual void OnListenerPacket(SerializeStream& stream, const SharePacket* packet) {}
    // Window thread: the listener's call of a receiver that left meanwhile
    // (ListenerDelivery::Withdraw with release) has returned; it may go now.
    virtual void OnListenerReleased() {}

protected:
    ~PacketReceiver() = default;
};

}  // namespace wl
