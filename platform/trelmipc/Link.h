// One direction of traffic between a channel and a peer channel: a ring in
// shared memory plus the pipe whose end tells either side that the other
// has gone. The receiving side creates the ring (InLink), the sending side
// maps it (OutLink).
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "Clock.h"
#include "PacketAssembler.h"
#include "RingReader.h"
#include "RingWriter.h"
#include "SpinLock.h"
#include "SrwLock.h"
#include "TrelmIPC.h"
#include "handles/ScopedHandle.h"

namespace trelm {

class PipeSession;

// One incarnation of a peer channel: its IPC name, its process and the
// nonce of the channel object. A channel destroyed and created again is a
// new peer.
struct PeerId {
    std::string name;
    DWORD pid = 0;
    uint32_t nonce = 0;

    bool operator==(const PeerId& other) const {
        return pid == other.pid && nonce == other.nonce && name == other.name;
    }
};

class Link {
public:
    explicit Link(PeerId peer) : peer_(std::move(peer)) {}
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const PeerId& Peer() const { return peer_; }

    // The pipe session that watches this link; closed with the link.
    void AttachPipe(std::shared_ptr<PipeSession> pipe);
    // Ends the link: the peer sees its pipe end. Idempotent.
    virtual void Close();
    bool Closed() const { return closed_; }

private:
    PeerId peer_;
    std::atomic<bool> closed_{false};
    SrwLock pipeLock_;
    std::shared_ptr<PipeSession> pipe_;
};

// Packets the peer writes to us. Readers hold readLock while they use reader
// and assembler; it is polled on every spin, so it is a spin lock, and a
// reader that finds it held moves on instead of waiting.
class InLink : public Link {
public:
    // Creates the ring and its space event under names built from this
    // process's id and `number`.
    static std::shared_ptr<InLink> Create(PeerId peer, uint32_t number);

    explicit InLink(PeerId peer) : Link(std::move(peer)) {}

    // Wakes the peer's writer, which waits for space.
    void SignalSpace() { SetEvent(spaceEvent_.Get()); }

    SpinLock readLock;
    RingReader reader;
    PacketAssembler assembler;

private:
    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    wl::ScopedHandle spaceEvent_;
};

// Packets we write to the peer.
class OutLink : public Link {
public:
    enum class Result { kSent, kFailed, kTimedOut, kBroken };

    // Opens a link to channel `channelId` of the process named `peer`: the
    // handshake over its pipe, then the ring it created for us. The pipe is
    // returned in *pipe for watching. Null if the peer is absent or fails
    // the handshake before `deadline`.
    static std::shared_ptr<OutLink> Connect(const char* peer, uint32_t channelId,
                                            const struct Hello& hello, const Deadline& deadline,
                                            HANDLE* pipe);

    explicit OutLink(PeerId peer) : Link(std::move(peer)) {}
    ~OutLink() override;

    // Writes one packet, in fragments if it is large. When the ring is full
    // it waits for the reader. A full ring starts a stall, which lasts until
    // the reader has taken a ring's worth of bytes; the writes of one stall
    // wait kStallMs in all, however the reader progresses meanwhile, and
    // then fail at once (kFailed; a packet cut short is dropped by the
    // reader when the next one begins). kTimedOut at `deadline`, kBroken
    // when the link has ended or the reader corrupted the ring.
    Result Write(uint32_t kind, int32_t serial, const void* data, uint32_t size,
                 const Deadline& deadline);

    void Close() override;

    // What the writes of one stall may wait for the reader in all.
    static const uint32_t kStallMs = TRELM_SEND_STALL_MS;

private:
    enum class Space { kReady, kStalled, kTimedOut, kBroken };
    Space WaitForSpace(uint32_t length, const Deadline& deadline);
    void WakeReader();

    SrwLock writeLock_;
    RingWriter writer_;
    // The stall in progress (under writeLock_): the reader's position when
    // it began and the waiting it has left.
    bool stalling_ = false;
    uint32_t stallHead_ = 0;
    int64_t stallLeftTicks_ = 0;
    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    wl::ScopedHandle spaceEvent_;
    HANDLE wakeEvents_[32] = {};
    bool wakeOpenFailed_[32] = {};
};

}  // namespace trelm
