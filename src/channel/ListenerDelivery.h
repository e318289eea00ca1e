// A channel's delivery on its listener thread (SetChannelDelivery with
// WL_DELIVER_LISTENER_THREAD). In that mode the listener is the only taker of
// the transport's received packets: a packet for a session that has completed
// its handshake, of a message that the session takes there, from the sender
// that completed it, is handed to the session on the listener as it arrives;
// every other packet goes, in the order taken, to a hand-off queue that the
// window thread's drain takes in place of the transport.
//
// Order: what one sender (a checked IPC name) sends is handled one packet at
// a time, in the order taken, whichever thread handles each: a packet whose
// sender has a packet waiting for or being handled on the window thread goes
// there too, behind it; the listener takes the next packet only once its
// call has returned. So each session's order and each sender's hold as in
// the default mode.
//
// Lifetime: a receiver is not owned. It leaves (Withdraw) before it is freed;
// one that the listener is inside of is freed only after that call has
// returned, on the window thread (OnListenerReleased).
//
// Bound: at most about kHandOffBytes wait for the window thread (one packet
// always may). Beyond that the listener takes nothing until the window
// thread has taken half of it, and the rest waits in the transport's own
// bounded queues.
//
// Lock: `lock` is innermost; it is never held while a receiver runs.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TrelmIPC.h"
#include "channel/PacketReceiver.h"
#include "common/Lock.h"
#include "common/ScopedHandle.h"

namespace wl {

class ChannelThread;

class ListenerDelivery {
public:
    // Whether a session takes a message on the listener (a static function of
    // its class: asked without touching the receiver).
    using MessageFilter = bool (*)(uint32_t messageID);

    static constexpr size_t kHandOffBytes = 8u << 20;

    // `wakeWindow` asks the window thread for a drain; any thread.
    explicit ListenerDelivery(std::function<void()> wakeWindow);
    // Frees the packets still waiting. After the listener has been joined.
    ~ListenerDelivery();

    // Window thread, when the mode is set (no session exists yet): what
    // waits in the transport goes to the hand-off queue.
    void Sweep(TrelmChannel channel);

    // Listener thread: takes every waiting packet, handling each as above,
    // until none is left or `listener` is asked to stop.
    void TakeArrivals(TrelmChannel channel, const ChannelThread& listener);

    // Window thread: the next handed-off packet, or null; first runs the
    // releases that are due. Hand the packet back to DoneOnWindow once it
    // has been handled, before it is freed.
    SharePacket* TakeForWindow();
    void DoneOnWindow(const SharePacket* packet);

    // Window thread: the session `id` of `groupID` is ready for the listener
    // (its handshake, in `handshake`, has just been handled): it takes the
    // messages that `filter` names, sent by the handshake's sender (name and
    // process). Admitted again, the later sender counts.
    void Admit(uint32_t groupID, uint32_t id, PacketReceiver* receiver, MessageFilter filter,
               const SharePacket* handshake);
    // Any thread: the receiver takes nothing more on the listener. With
    // `release`, true when the listener is inside its call right now: the
    // receiver must then not be freed; OnListenerReleased follows on the
    // window thread once the call has returned.
    bool Withdraw(const PacketReceiver* receiver, bool release);
    // Whether a release of the receiver is still to come (see Withdraw).
    bool Holds(const PacketReceiver* receiver) const;

    // Window thread, when the channel goes: no receiver is called on the
    // listener any more (later packets are dropped); waits for a call that
    // runs to return, then runs the releases that are due.
    void Close();

private:
    struct Session {
        PacketReceiver* receiver;
        MessageFilter filter;
        std::string sender;
        uint32_t senderPid;
    };
    struct Waiting {
        SharePacket* packet;
        size_t bytes;
    };

    static uint64_t KeyOf(const SharePacket* packet, bool* isSession, uint32_t* messageID,
                          bool* hasMessageID);
    // Under the lock: the session that takes `packet` here (then the
    // listener is inside it), or null after queueing it for the window
    // thread (or, once closed, freeing it: `packet` is then null).
    PacketReceiver* Classify(SharePacket*& packet);
    // Outside the lock: hands `packet` to `receiver`, frees it.
    void Deliver(PacketReceiver* receiver, SharePacket* packet);
    // Listener: waits while the hand-off queue is over its bound.
    void WaitForRoom(const ChannelThread& listener);
    void RunReleases();

    std::function<void()> wakeWindow;

    // Guards every field below.
    mutable Lock lock;
    std::map<uint64_t, Session> sessions;
    std::deque<Waiting> handOff;
    size_t handOffBytes = 0;
    // Per sender: its packets queued for or being handled on the window
    // thread. While there are any, the sender's packets all go there.
    std::map<std::string, uint32_t> fences;
    // The receiver that the listener is calling, and whether it left meanwhile.
    const PacketReceiver* inside = nullptr;
    bool releaseInside = false;
    // Receivers whose OnListenerReleased is due on the window thread.
    std::vector<PacketReceiver*> releases;
    bool stalled = false;
    bool closed = false;
    // Auto-reset: the window thread made room (stalled), the listener's call
    // returned (closed).
    ScopedHandle roomEvent;
    ScopedHandle leftEvent;

    ListenerDelivery(const ListenerDelivery&) = delete;
    ListenerDelivery& operator=(const ListenerDelivery&) = delete;
};

}  // namespace wl
