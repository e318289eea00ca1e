// One channel of this process's IPC instance: the receiving end of every
// link that peers open to it, the sending end of the links it opens, the
// queue of received packets, disconnect notices and synchronous requests in
// flight.
//
// Threads: any thread may send; one thread at a time is expected in
// WaitForEvent (the listener); any thread may take packets and notices. The
// service thread accepts links and reports their end. Received bytes are
// copied once, out of the ring into the packet that the caller gets.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "Link.h"
#include "LinkOwner.h"
#include "ReceiveQueue.h"
#include "SpinLock.h"
#include "SpinPolicy.h"
#include "SrwLock.h"
#include "TrelmIPC.h"
#include "WaitSlots.h"

namespace trelm {

class Acceptor;
class IoService;
class PipeSession;

class Channel : public LinkOwner, public std::enable_shared_from_this<Channel> {
public:
    // `ipcName` is the instance's name; `nonce` names the channel's wake
    // events and tells its incarnations apart: random, so that no other
    // process can take those names first.
    Channel(IoService& io, const char* ipcName, uint32_t id, uint32_t nonce);
    ~Channel() override;

    // Creates the channel's wake events; false if a name was taken (try
    // another nonce) or an event cannot be made.
    bool CreateWakeEvents() { return slots_.CreateEvents(); }
    // Starts accepting links; false if the channel's pipe cannot be created.
    bool Open();
    // Ends every link (peers get a disconnect), fails synchronous requests
    // in flight, wakes waiters and drops queued packets.
    void Close();

    int WaitForEvent(uint32_t timeoutMs);
    SharePacket* TakePacket();
    bool TakeDisconnect(char* name);

    bool SendRequest(const char* peer, const void* data, uint32_t size);
    bool SendResponse(const char* peer, const void* data, uint32_t size, int32_t serial);
    int SendRequestSync(const char* peer, const void* data, uint32_t size,
                        SharePacket** response, uint32_t waitMs);

    // Service thread: closes handshakes that stalled, retries listening.
    // True while it needs further ticks.
    bool Tick();

    // LinkOwner
    void OnPipeConnected(HANDLE pipe) override;
    std::shared_ptr<InLink> AcceptHello(const Hello& hello, DWORD clientPid,
                                        Welcome* welcome) override;
    bool RegisterInLink(const std::shared_ptr<InLink>& link) override;
    void OnLinkBroken(const std::shared_ptr<Link>& link) override;

    // Receive limits, in heap bytes of received packets (blocks with their
    // headers, packets in queue and in assembly alike), per sending process
    // tree (ProcessTree: a peer and the processes it starts count as one):
    // no record that starts a packet or grows its block is read from a ring
    // while that would take the channel past kQueueLimit or the tree past
    // kPeerQueueLimit; the rings then fill and hold their writers back. A
    // tree that holds nothing else may always receive one packet whole, so
    // that no peer can starve another.
    static const size_t kQueueLimit = TRELM_RECV_QUEUE_BYTES;
    static const size_t kPeerQueueLimit = TRELM_PEER_QUEUE_BYTES;
    // Links in use; one per incarnation of each peer channel.
    static const size_t kMaxInLinks = 256;
    // A peer process needs one link per incarnation of its channel, and
    // briefly a second while an old one is torn down; each costs a ring.
    // Counted by process tree, whatever names its processes hold: 64 peers
    // fit kMaxInLinks, however many processes each starts.
    static const size_t kMaxInLinksPerPeer = 4;
    // Set-ups in progress (a connected pipe that has not completed its
    // hello), in all and from one process tree; each is closed after
    // kHandshakeMs.
    // A connector that finds them taken tries again within its own time.
    static const size_t kMaxHandshakes = 64;
    static const size_t kMaxHandshakesPerPeer = 2;
    static const size_t kMaxNotices = 1024;
    // A link's set-up (in the background), and how long its failure is
    // remembered: sends to that peer fail at once meanwhile, unless another
    // process holds the name by then.
    static const uint32_t kConnectMs = 2000;
    // The set-up of a patient link (OutLink::Make: to a peer we trust, such
    // as a worker's host). Other processes may keep the peer's pipe busy
    // for a while (a worker's children connecting to its host over and
    // over), and what the link carries first, a worker's report, is not
    // sent again.
    static const uint32_t kPatientConnectMs = 15000;
    static const uint32_t kConnectRetryMs = 1000;
    static const size_t kMaxFailedPeers = 256;
    static const int64_t kHandshakeMs = 2000;

private:
    using InLinks = std::vector<std::shared_ptr<InLink>>;

    struct PendingCall {
        enum State { kWaiting, kAnswered, kFailed };
        std::string peer;
        int32_t serial = 0;
        int slot = -1;
        std::atomic<int> state{kWaiting};  // changed under stateLock_
        SharePacket* response = nullptr;
    };

    struct Delivery {
        SharePacket* packet;
        uint32_t kind;
    };

    OutLink::Result Send(const char* peer, uint32_t kind, int32_t serial, const void* data,
                         uint32_t size, const Deadline& deadline);
    std::shared_ptr<OutLink> FindOutLink(const char* peer);
    // The link to `peer`, set up in the background if it is new; null at
    // once for a peer without a channel pipe, or one whose set-up failed
    // lately under the same owner (kConnectRetryMs).
    std::shared_ptr<OutLink> Connect(const char* peer);
    // On a set-up thread of its own: sets `link` up, or fails it.
    void RunConnect(const std::shared_ptr<OutLink>& link, HANDLE pipe, DWORD owner);
    static unsigned __stdcall ConnectMain(void* job);

    // A connected pipe during its set-up, and the process tree at its
    // other end.
    struct Handshake {
        std::weak_ptr<PipeSession> session;
        DWORD tree;
    };

    std::shared_ptr<const InLinks> Snapshot() const;
    // Moves complete packets out of `link`'s ring. `all` reads a link that
    // has ended to its end, waiting for a reader that is busy; the receive
    // limits hold all the same, and what lies beyond them goes with the
    // link. False when another thread was reading the ring, so this call
    // did not look at it.
    bool Pump(const std::shared_ptr<InLink>& link, bool all);
    // Pumps every link of `links`, or those from `peer`; false when one of
    // them was not looked at.
    bool PumpLinks(const InLinks& links, const std::string* peer);
    // Queues `batch` from `link` and books `charged` heap bytes (signed:
    // assembly may also have given some back) to its process tree under
    // stateLock_; then refreshes *peerHeld and *held for the caller's limit
    // checks.
    void Deliver(InLink& link, Delivery* batch, size_t count, int64_t charged,
                 size_t* peerHeld, size_t* held);
    PendingCall* FindPending(int32_t serial) const;
    void SetLinks(std::shared_ptr<const InLinks> links);
    // A crowded machine's listener and the callers asleep on a ring (see
    // CallersHold in Channel.cpp).
    static bool CallersHold(const InLink& link);
    bool HoldOffListener(InLink& link);
    void CallerAwake(const std::shared_ptr<InLink>& link);

    // What a wait's spins learn from and extend by: whose wait it is, how often spins of its
    // kind met what they waited for, and (listener) the time until which an
    // answer to this channel's last send is likely, with how often waiting
    // for one paid.
    struct SpinHabits {
        SpinHits* hits;
        const std::atomic<int64_t>* answerUntil;
        SpinHits* answerHits;
        bool blocked;  // a synchronous request's caller, waiting for its answer
    };
    // How a wait went: whether it slept, and for how long in all.
    struct WaitReport {
        bool slept = false;
        int64_t sleptTicks = 0;
        // Packets were waiting to be taken when it last fell asleep.
        bool sleptQueued = false;
    };
    // Polls `ready(links, &unseen)` until it returns true or `timeoutMs`
    // passes: spins on shared memory first (as SpinPolicy allows, scaled by
    // `habits`), then sleeps on `slot`'s event
    // with the slot's bit set in the watched rings (all, or those from
    // `peer`). `ready` sets `unseen` when it could not look at a ring (its
    // reader was busy); the waiter then does not sleep, as a packet written
    // before the bits were set could be in that ring with nobody to take it.
    // A true result from `ready` ends the wait (it may have consumed what it
    // reports). `report`, if given, learns how the wait went.
    template <typename Ready>
    bool WaitUntil(int slot, const std::string* peer, uint32_t timeoutMs, int64_t spinMicros,
                   Ready ready, const SpinHabits& habits, WaitReport* report = nullptr);
    // A send may be answered soon: unless a window is open, the listener
    // spins until kAnswerSpinMicros from now (woken for it if it sleeps),
    // while such windows have met answers lately; otherwise one window per
    // kAnswerProbeMicros tries. None on a crowded machine.
    void ExpectAnswer();
    SharePacket* PopQueued();
    // The next request tends to follow a response at once: the taker (a
    // window thread's drain, or the listener) polls for it briefly instead
    // of going back to wait, where the request would cost a posted message
    // and a wake-up. Once per response, within what SpinPolicy allows, and
    // rarely while requests have not followed responses lately.
    SharePacket* Linger();
    // Whether a spin that has not paid lately may probe now (at most once per
    // `everyMicros`); moves `next` on when it may.
    static bool ProbeDue(std::atomic<int64_t>& next, int64_t now, int64_t everyMicros);

    // Ends every link of one peer incarnation and queues one notice for it.
    void TearDown(const PeerId& peer);

    IoService& io_;
    const std::string ipcName_;
    const uint32_t id_;
    const uint32_t nonce_;
    WaitSlots slots_;
    std::shared_ptr<Acceptor> acceptor_;

    std::atomic<bool> destroyed_{false};
    // Changed under stateLock_, read without it.
    std::atomic<uint32_t> linksVersion_{0};
    std::atomic<uint32_t> arrivals_{0};  // packets ever queued
    std::atomic<uint32_t> noticesQueued_{0};
    std::atomic<size_t> queued_{0};  // packets in the queue

    // Guards everything below but the out-links; held only for a few
    // instructions.
    mutable SpinLock stateLock_;
    std::shared_ptr<const InLinks> inLinks_;
    // Received packets, served by sending process tree in turn, and the
    // heap bytes each tree holds (queued or in assembly).
    ReceiveQueue queue_;
    uint32_t reportedArrivals_ = 0;
    // The listener's spin, adapted to how soon packets follow its sleeps,
    // and the time before which it does not grow.
    std::atomic<int64_t> listenSpinMicros_{kSpinMicros};
    // Whether the packet queued last was a synchronous request.
    std::atomic<bool> lastQueuedSync_{false};
    std::atomic<int64_t> listenGrowAfter_{0};
    std::atomic<int> listenLateCatches_{0};
    SpinHits syncHits_;
    // Set by a response sent, taken by the next TakePacket that finds
    // nothing: it then polls for the next request (Linger).
    std::atomic<bool> lingerDue_{false};
    SpinHits lingerHits_;
    std::atomic<int64_t> lingerProbeAt_{0};
    SpinHits answerHits_;
    std::atomic<int64_t> answerUntil_{0};
    std::atomic<int64_t> answerProbeAt_{0};
    std::deque<std::string> notices_;
    uint32_t noticesReported_ = 0;
    std::vector<PendingCall*> pending_;  // a few at most: one per waiting thread
    int32_t nextSerial_ = 0;
    std::vector<Handshake> handshakes_;
    uint32_t droppedResponses_ = 0;

    // Guards the out-links (being set up or in use), their peers' identity
    // and the failed set-ups.
    SpinLock outLock_;
    std::map<std::string, std::shared_ptr<OutLink>, std::less<>> outLinks_;
    struct FailedPeer {
        DWORD owner;    // the process that held the name
        int64_t until;  // ClockTicks
    };
    std::map<std::string, FailedPeer, std::less<>> failedPeers_;
};

}  // namespace trelm
