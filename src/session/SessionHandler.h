// One end of a session: the host's ClientStub or the worker's ServerStub.
//
// Owns the handshake that pairs the two ends, the routing header, the queue of
// one-way requests made before the handshake, and the send paths. It holds no
// pointer to its channel: it looks the channel up by id on every use.
//
// Threads: OnReceivePacket, the handshake and HandlePeerDisconnect run on the
// channel's window thread under the channel's lock. The send operations may be
// called from any thread: a handler-local lock orders the queue against the
// flush at the handshake, so that a one-way request is either queued and sent
// with the flush or sent after every queued one, never lost or overtaken. It
// is never held while application code (a message's Write) runs.
// SendResponse may come from any thread too: the request it answers is
// noted on the window thread as one atomic value, flag and serial together.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "TrelmIPC.h"
#include "channel/ListenerDelivery.h"
#include "channel/PacketReceiver.h"
#include "common/Lock.h"
#include "common/OwnerThread.h"

class IPCMessage;

namespace wl {

class IPCChannel;
class SerializeStream;
class SessionChannel;

// Sets the thread's last error and gives false: what every refusal of a call
// from the applications returns (the codes are documented in the headers).
bool Refuse(DWORD error);

// 1, 2, 3, ... process-wide, skipping 0 on wrap-around (atomic).
uint32_t NextSessionID();
// The same step on a given counter (the value last handed out).
uint32_t NextSessionID(std::atomic<uint32_t>& counter);

class SessionHandler : public PacketReceiver {
public:
    // Each string may be null (left empty).
    SessionHandler(uint16_t channelID, uint32_t groupID, const wchar_t* loadName,
                   const wchar_t* exeName, const wchar_t* appName);
    // Discards queued requests; sends nothing.
    virtual ~SessionHandler();

    // Ends the session on the wire and removes it from its channel.
    virtual void EndSession() = 0;
    // A received message whose id the base does not handle; the stream is
    // positioned after the id and valid only during the call.
    virtual bool OnMessage(uint32_t messageID, SerializeStream& stream) = 0;
    // The peer process went away (at most five times in a handler's life).
    virtual void OnPeerLost() = 0;
    // The sixth loss of the peer, which OnPeerLost no longer hears about.
    virtual void OnReconnectsExhausted() {}
    // The host channel could not start the group's worker (Win32 `error`).
    virtual void OnLaunchFailed(uint32_t error) {}
    // The handshake is overdue: `stage` is one of the WL_STAGE_ values.
    virtual void OnHandshakeOverdue(uint32_t stage, uint32_t waited) {}
    // How long the handshake may take once registered; 0 for no watch.
    virtual uint32_t GetHandshakeTimeout() const { return 0; }

    uint32_t GetID() const { return id; }
    uint32_t GetGroupID() const { return groupID; }
    uint32_t GetDestID() const;
    uint16_t GetChannelID() const { return channelID; }
    std::wstring GetLoadName() const { return loadName; }
    std::wstring GetExeName() const { return exeName; }
    std::wstring GetAppName() const { return appName; }
    // The serial of the synchronous request being (or last) handled.
    uint32_t GetRequestSerial() const {
        return static_cast<uint32_t>(pendingRequest.load(std::memory_order_acquire));
    }
    // Whether the packet being (or last) handled awaits a response, and its
    // serial; both from one read. Any thread.
    bool GetPendingRequest(uint32_t* serial) const;
    bool IsRequestPending() const { return GetPendingRequest(nullptr); }
    uint32_t GetReconnectCount() const { return reconnectCount; }
    bool IsInitialized() const { return initialized; }

    // The channel that the session directory holds under channelID, or null.
    SessionChannel* GetChannel() const;
    // That channel's transport, or null without a channel.
    IPCChannel* GetTransport() const;
    // The thread of that channel's window, or null without a channel.
    const OwnerThread* GetWindowThread() const;
    // True when the handler has a channel and the caller is not on its
    // window thread: where the window-thread-only calls refuse.
    bool IsOffChannelThread() const;
    void ResetInitialized();

    // Handshake.
    void InitSession();
    bool OnInitSession(uint32_t peerID);
    bool OnInitSessionComplete(uint32_t peerID);

    // False without a channel. A one-way request made before the handshake is
    // queued (and reported as false, last error ERROR_IO_PENDING) and goes out
    // when the handshake completes. Every false sets the last error.
    bool SendRequest(IPCMessage* message);
    // True when a response arrived; it is appended to `reply`, positioned at
    // the first byte of the responder's body.
    bool SendRequestSync(IPCMessage* message, uint32_t wait, SerializeStream* reply);
    // Answers the request with that serial, if a request is pending.
    bool SendResponse(SerializeStream* body, uint32_t serial);
    // Answers the request being (or last) handled: what the tables' Respond
    // does. False with ERROR_INVALID_STATE when none awaits an answer (none
    // came, or a later packet arrived). A second answer to the same request
    // is handed to the transport as the first was; the requester keeps the
    // first and drops the rest.
    bool SendResponse(SerializeStream* body);

    void WriteHeader(SerializeStream& stream) const;
    static void SkipHeader(SerializeStream& stream);

    // The channel's dispatch: `stream` is positioned after the routing header.
    // A packet too short for its message id is dropped (false), unseen.
    // Window thread.
    bool OnReceivePacket(SerializeStream& stream, const SharePacket* packet) override;
    // Window thread.
    void HandlePeerDisconnect();

    // The channel's listener-thread delivery (channel/ListenerDelivery.h):
    // a message that ListenerFilter takes, after the handshake; the pending
    // request is noted as for OnReceivePacket.
    void OnListenerPacket(SerializeStream& stream, const SharePacket* packet) override;

protected:
    // In the listener-thread delivery: the messages the session takes on the
    // listener (null: none), and their handling there, positioned after the
    // id, not under the channel's lock.
    virtual ListenerDelivery::MessageFilter ListenerFilter() const { return nullptr; }
    virtual bool OnListenerMessage(uint32_t messageID, SerializeStream& stream) { return false; }
    // Leaves the listener delivery, if the channel has one; with `release`,
    // true when the listener is inside the session's call: the session must
    // not be freed before its OnListenerReleased. Any thread.
    bool LeaveListener(bool release);
    // Whether such a release is still to come.
    bool IsHeldByListener() const;

    void FlushPendingRequests();

    // The peer session's id: written on the window thread under queueLock,
    // read elsewhere only under it.
    uint32_t destID = 0;
    uint32_t id = 0;
    uint32_t groupID = 0;
    std::wstring loadName;
    std::wstring exeName;
    std::wstring appName;
    std::vector<std::vector<uint8_t>> pendingRequests;  // framed, oldest first
    // The packet being (or last) handled: kRequestPendingBit when it is a
    // synchronous request awaiting an answer, its serial in the low 32 bits.
    // Written on the window thread, read by SendResponse on any thread.
    static constexpr uint64_t kRequestPendingBit = uint64_t(1) << 32;
    std::atomic<uint64_t> pendingRequest{0};
    // Written under queueLock; read without it where a stale value is
    // harmless (IsInitialized, SendResponse).
    std::atomic<bool> initialized{false};
    std::atomic<bool> inSyncRequest{false};
    uint32_t reconnectCount = 0;
    uint16_t channelID = 0;
    bool gaveUp = false;

private:
    // Frames `message` behind a routing header addressed to `dest` (the
    // message's Write result is not used).
    void Frame(IPCMessage* message, SerializeStream& stream, uint32_t dest) const;
    void PatchDestID(std::vector<uint8_t>& block) const;
    // Window thread: after a handshake packet, the session takes its
    // messages on the listener, if the channel delivers there.
    void AdmitToListener(const SharePacket* handshake);
    // SendResponse's work, given whether a request was pending.
    bool Answer(SerializeStream* body, uint32_t serial, bool pending);

    // Guards pendingRequests, initialized, inSyncRequest and destID against
    // senders on other threads. Held across the flush's sends, never across
    // application code; taken under the channel's lock, never around it.
    mutable Lock queueLock;

    SessionHandler(const SessionHandler&) = delete;
    SessionHandler& operator=(const SessionHandler&) = delete;
};

}  // namespace wl
