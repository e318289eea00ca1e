// One direction of traffic between a channel and a peer channel: a ring in
// shared memory plus the pipe whose end tells either side that the other
// has gone. The receiving side creates the ring (InLink), the sending side
// maps it (OutLink).
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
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
    // The process tree the peer belongs to, as the receiving channel counts
    // its limits (ProcessTree); 0 for an out-link.
    DWORD Tree() const { return tree_; }
    void SetTree(DWORD tree) { tree_ = tree; }

    // The pipe session that watches this link; closed with the link.
    void AttachPipe(std::shared_ptr<PipeSession> pipe);
    // Ends the link: the peer sees its pipe end. Idempotent.
    virtual void Close();
    bool Closed() const { return closed_; }

protected:
    // Completes the identity of a link set up in the background; the owner
    // calls it under the lock that its readers of Peer() take.
    void Identify(PeerId peer) { peer_ = std::move(peer); }

private:
    PeerId peer_;
    DWORD tree_ = 0;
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
    // Where the channel's receive queue last found this link's tree
    // (ReceiveQueue::Hint); under the channel's state lock.
    uint32_t queueHint = 0;
    // Synchronous callers asleep for an answer on this ring, and whether a
    // listener went to sleep without its mark here because of them
    // (Channel::WaitUntil).
    std::atomic<int> callersAsleep{0};
    std::atomic<bool> listenerHeldOff{false};
    // The last pump read the ring to its end.
    std::atomic<bool> drained{false};

private:
    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    wl::ScopedHandle spaceEvent_;
};

// Packets we write to the peer. A link is made at once, in the state
// kConnecting, and set up in the background (Open, then Connected): no send
// waits for a peer's set-up beyond kQueueAfterMs, and what is sent meanwhile
// is queued.
class OutLink : public Link, public std::enable_shared_from_this<OutLink> {
public:
    enum class Result { kSent, kFailed, kTimedOut, kBroken };

    // A link to the holder of IPC name `peer`, not yet set up. A `patient`
    // link's first send waits for the whole set-up: for a peer that we
    // trust (one outside our own descendants), so that a packet sent just
    // before this process ends is not left in a queue.
    static std::shared_ptr<OutLink> Make(const char* peer, bool patient);
    // Opens channel `channelId`'s pipe of the process named `peer` without
    // waiting: INVALID_HANDLE_VALUE with *busy false when it does not exist
    // (or is not the name's owner's), with *busy true when every instance
    // is taken for the moment.
    static HANDLE OpenPipe(const char* peer, uint32_t channelId, bool* busy);
    bool Patient() const { return patient_; }

    explicit OutLink(PeerId peer) : Link(std::move(peer)) {}
    ~OutLink() override;

    // Background: the handshake over `pipe` (opened again while busy, or if
    // INVALID_HANDLE_VALUE), then the ring the peer created for us. The pipe
    // is returned in *pipeOut for watching and the peer in *id. False if the
    // peer fails the handshake before `deadline`.
    bool Open(HANDLE pipe, uint32_t channelId, const struct Hello& hello,
              const Deadline& deadline, HANDLE* pipeOut, PeerId* id);
    // The peer that answered, before Connected(true); under the owner's
    // lock for Peer().
    using Link::Identify;
    // The set-up is over: on success the link writes what was queued;
    // otherwise it drops it and every send fails.
    void Connected(bool ok);
    bool Connecting() const { return state_ == State::kConnecting; }

    // Writes one packet, in fragments if it is large, behind whatever the
    // link's queue holds. When the ring is full it waits for the reader
    // within one stall's allowance: a stall begins when the ring is found
    // full and ends when the reader has taken a ring's worth of bytes, and
    // the sends of one stall wait kQueueAfterMs in all, so a reader that
    // keeps up is waited for and one that crawls is not. Then it copies
    // what is left into the queue, which the flusher writes in order as the
    // reader moves (kSent); a packet that the queue cannot take either fails
    // once the allowance is spent (kFailed; a packet cut short is dropped by
    // the reader when the next one begins). While the link is being set up
    // the first send waits for it kQueueAfterMs at most (a packet too large
    // for the queue, or a patient link: the set-up's time), then sends
    // queue. kTimedOut at `deadline`, kBroken when the link has ended or the
    // reader corrupted the ring.
    Result Write(uint32_t kind, int32_t serial, const void* data, uint32_t size,
                 const Deadline& deadline);

    // Writes what the queue holds as far as the ring takes it, unless a
    // writer holds the link. True while something is left.
    bool Flush();
    HANDLE SpaceEvent() const { return spaceEvent_.Get(); }

    void Close() override;

    static const uint32_t kQueueAfterMs = TRELM_SEND_WAIT_MS;
    // How long a send on a patient link waits for its set-up at most.
    static const uint32_t kPatientWaitMs = 2000;

private:
    enum class State { kConnecting, kReady, kFailed };
    // The part of a packet still to be written.
    struct Cursor {
        uint32_t kind = 0;
        int32_t serial = 0;
        uint32_t total = 0;
        const unsigned char* next = nullptr;
        uint32_t left = 0;
        bool first = true;
        bool Done() const { return !first && left == 0; }
        uint32_t Length() const { return left < kMaxFragment ? left : kMaxFragment; }
    };
    struct Queued {
        Cursor cursor;
        std::unique_ptr<unsigned char[]> copy;
        int64_t cost = 0;  // heap bytes, counted against the queue limits
    };
    enum class Space { kReady, kStalled, kTimedOut, kBroken };
    // Waits for room for a record of `length` within the stall's allowance.
    Space WaitForSpace(uint32_t length, const Deadline& deadline);
    Space WriteCursor(Cursor& cursor, const Deadline& deadline);
    bool WriteRecord(Cursor& cursor);
    Result QueueOrFail(Cursor& cursor, const Deadline& deadline);
    bool Enqueue(const Cursor& cursor);
    bool Fits(const Cursor& cursor) const;
    // Without waiting; false if the link is broken.
    bool FlushLocked();
    void DropQueue();
    void TrackStall(bool full);
    void WakeReader();

    std::atomic<State> state_{State::kConnecting};
    bool patient_ = false;
    wl::ScopedHandle ready_;  // set when the set-up is over
    std::atomic<bool> waitedForSetUp_{false};

    SrwLock writeLock_;
    RingWriter writer_;
    // The stall in progress (under writeLock_): the reader's position when
    // it began, and the time sends may still wait in it.
    bool stalling_ = false;
    uint32_t stallHead_ = 0;
    int64_t stallWaitLeft_ = 0;
    // Packets accepted and not yet in the ring, oldest first (under
    // writeLock_); watched_ while the flusher knows of them.
    std::deque<Queued> queue_;
    int64_t queuedCost_ = 0;
    bool watched_ = false;
    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    wl::ScopedHandle spaceEvent_;
    wl::ScopedHandle wakeEvents_[32];
    bool wakeOpenFailed_[32] = {};
};

}  // namespace trelm
