#include "Channel.h"

#include <process.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Acceptor.h"
#include "Entropy.h"
#include "Handshake.h"
#include "IoService.h"
#include "NameClaim.h"
#include "Names.h"
#include "PacketPool.h"
#include "PipeSession.h"
#include "ProcessTree.h"
#include "SpinPolicy.h"

namespace trelm {
namespace {

const size_t kBatch = 32;
const uint32_t kPublishBytes = 64 * 1024;
const uint32_t kPumpBytes = kRingDataSize / 4;
// Fresh ring numbers tried for one link before it is refused: a number is
// drawn at random, so another process cannot hold the names of the next ones.
const int kRingNameAttempts = 8;

}  // namespace

Channel::Channel(IoService& io, const char* ipcName, uint32_t id, uint32_t nonce)
    : io_(io), ipcName_(ipcName), id_(id), nonce_(nonce), slots_(nonce),
      inLinks_(std::make_shared<InLinks>()) {}

Channel::~Channel() = default;

bool Channel::Open() {
    acceptor_ = std::make_shared<Acceptor>(io_, ListenPipeName(ipcName_.c_str(), id_),
                                           std::weak_ptr<LinkOwner>(shared_from_this()));
    return acceptor_->Start();
}

void Channel::Close() {
    if (destroyed_.exchange(true)) return;
    std::shared_ptr<const InLinks> ins;
    PacketQueue queued;
    std::vector<Handshake> handshakes;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        ins = inLinks_;
        SetLinks(std::make_shared<InLinks>());
        queue_.MoveTo(queued);
        queued_ = 0;
        handshakes.swap(handshakes_);
        for (PendingCall* call : pending_)
            if (call->state == PendingCall::kWaiting) call->state = PendingCall::kFailed;
    }
    std::map<std::string, std::shared_ptr<OutLink>, std::less<>> outs;
    {
        std::lock_guard<SpinLock> guard(outLock_);
        outs.swap(outLinks_);
    }
    if (acceptor_) acceptor_->Close();
    for (auto& handshake : handshakes)
        if (std::shared_ptr<PipeSession> session = handshake.session.lock()) session->Close();
    for (const auto& link : *ins) link->Close();
    for (auto& entry : outs) entry.second->Close();
    queued.Clear();
    slots_.Wake(WaitSlots::kAll);
}

// --- Receiving ---------------------------------------------------------------

std::shared_ptr<const Channel::InLinks> Channel::Snapshot() const {
    std::lock_guard<SpinLock> guard(stateLock_);
    return inLinks_;
}

void Channel::SetLinks(std::shared_ptr<const InLinks> links) {
    inLinks_ = std::move(links);
    linksVersion_.fetch_add(1, std::memory_order_seq_cst);
}

Channel::PendingCall* Channel::FindPending(int32_t serial) const {
    for (PendingCall* call : pending_)
        if (call->serial == serial) return call;
    return nullptr;
}

bool Channel::Pump(const std::shared_ptr<InLink>& link, bool all) {
    std::unique_lock<SpinLock> reading(link->readLock, std::try_to_lock);
    if (!reading.owns_lock()) {
        if (!all) return false;  // another thread is reading this ring right now
        reading.lock();
    }
    const DWORD tree = link->Tree();
    size_t peerHeld = 0;
    size_t held = 0;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        peerHeld = queue_.HeldBy(tree, &link->queueHint);
        held = queue_.Held();
    }
    Delivery batch[kBatch];
    size_t count = 0;
    int64_t charged = 0;  // heap bytes taken since the last booking
    uint32_t readBytes = 0;
    bool broken = false;
    bool emptied = false;
    for (;;) {
        // Short pumps: taking and pumping interleave, so the ring is read
        // while the caller works through what one pump brought.
        if (!all && !link->assembler.Busy() && readBytes >= kPumpBytes) break;
        RecordHeader header;
        RingReader::Status status = link->reader.Peek(&header);
        if (status == RingReader::Status::kEmpty) {
            emptied = true;
            break;
        }
        if (status == RingReader::Status::kBroken) {
            broken = true;
            break;
        }
        // A record that starts a packet or grows its block is read only
        // within the limits, unless the tree holds nothing else: the ring
        // then stays full and holds its writer back.
        const size_t growth = link->assembler.GrowthFor(header);
        if (growth != 0) {
            const size_t peerNow = size_t(int64_t(peerHeld) + charged);
            const size_t heldNow = size_t(int64_t(held) + charged);
            const size_t own = link->assembler.Starts(header) ? 0 : link->assembler.HeldBytes();
            if (peerNow > own &&
                (peerNow + growth > kPeerQueueLimit || heldNow + growth > kQueueLimit))
                break;
        }
        const size_t before = link->assembler.HeldBytes();
        void* dest = link->assembler.Begin(header);
        if (dest != nullptr) link->reader.CopyPayload(dest);
        readBytes += RecordSpan(header.length);
        link->reader.Consume();
        // Space goes back to the writer in batches, and at once when a
        // fragment's worth has been read: a large packet keeps flowing.
        if (link->reader.Unpublished() >= kPublishBytes) {
            link->reader.Publish();
            if (link->reader.TakeWriterWaiting()) link->SignalSpace();
        }
        PacketAssembler::Packet done = link->assembler.Finish();
        charged += int64_t(link->assembler.HeldBytes()) - int64_t(before) +
                   int64_t(PacketPool::BlockBytes(done.packet));
        if (done.packet != nullptr) {
            // The link's peer was checked against its process at the handshake.
            const PeerId& sender = link->Peer();
            PacketPool::SetSender(done.packet, sender.name.c_str(), sender.name.size(),
                                  static_cast<uint32_t>(sender.pid));
            batch[count].packet = done.packet;
            batch[count].kind = done.kind;
            if (++count == kBatch) {
                Deliver(*link, batch, count, charged, &peerHeld, &held);
                count = 0;
                charged = 0;
            }
        }
    }
    link->reader.Publish();
    if (link->reader.TakeWriterWaiting()) link->SignalSpace();
    if (link->drained.load(std::memory_order_relaxed) != emptied)
        link->drained.store(emptied, std::memory_order_seq_cst);
    // A ring with packets left in it is never left to a listener held off it.
    if (!emptied && link->listenerHeldOff.load(std::memory_order_seq_cst) &&
        link->listenerHeldOff.exchange(false))
        slots_.Wake(slots_.Listeners());
    if (count != 0 || charged != 0)
        Deliver(*link, batch, count, charged, &peerHeld, &held);
    reading.unlock();
    if (broken) TearDown(link->Peer());
    return true;
}

bool Channel::PumpLinks(const InLinks& links, const std::string* peer) {
    // What the listener's side reads leaves a crowded machine's callers
    // their rings (CallersHold).
    const bool leaveCallers = peer == nullptr && SpinPolicy::Instance().Crowded();
    bool looked = true;
    for (const auto& link : links) {
        if (peer != nullptr && link->Peer().name != *peer) continue;
        if (leaveCallers && CallersHold(*link)) continue;
        looked &= Pump(link, false);
    }
    return looked;
}

void Channel::Deliver(InLink& link, Delivery* batch, size_t count, int64_t charged,
                      size_t* peerHeld, size_t* held) {
    const std::string& peer = link.Peer().name;
    const DWORD tree = link.Tree();
    uint32_t wake = 0;
    size_t dropped = 0;
    size_t queued = 0;
    bool lastSync = false;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        for (size_t i = 0; i < count; ++i) {
            Delivery& delivery = batch[i];
            bool keep = false;
            if (delivery.kind == kKindResponse) {
                PendingCall* call = FindPending(delivery.packet->serial);
                if (call != nullptr && call->peer == peer && call->state == PendingCall::kWaiting) {
                    call->response = delivery.packet;
                    call->state = PendingCall::kAnswered;
                    if (call->slot >= 0) wake |= 1u << call->slot;
                } else {
                    ++droppedResponses_;  // late, repeated or never asked for
                    batch[dropped++].packet = delivery.packet;
                }
            } else if (destroyed_) {
                batch[dropped++].packet = delivery.packet;
            } else {
                queue_.Push(tree, &link.queueHint, delivery.packet);
                ++queued;
                lastSync = delivery.kind == kKindSync;
                keep = true;
            }
            // Only queued packets stay booked: a response belongs to its caller now.
            if (!keep) charged -= int64_t(PacketPool::BlockBytes(delivery.packet));
        }
        if (!destroyed_) queue_.Book(tree, &link.queueHint, charged);
        *peerHeld = queue_.HeldBy(tree, &link.queueHint);
        *held = queue_.Held();
        // Written only under the lock: plain stores, no locked instructions.
        if (queued != 0) {
            queued_.store(queued_.load(std::memory_order_relaxed) + queued, std::memory_order_release);
            arrivals_.store(arrivals_.load(std::memory_order_relaxed) + uint32_t(queued),
                            std::memory_order_release);
            lastQueuedSync_.store(lastSync, std::memory_order_relaxed);
            wake |= slots_.Listeners();
        }
    }
    for (size_t i = 0; i < dropped; ++i) PacketPool::Free(batch[i].packet);
    if (wake != 0) slots_.Wake(wake);
}

SharePacket* Channel::TakePacket() {
    for (int pass = 0; pass < 2; ++pass) {
        if (SharePacket* packet = PopQueued()) return packet;
        if (pass == 0) PumpLinks(*Snapshot(), nullptr);
    }
    return Linger();
}

SharePacket* Channel::Linger() {
    if (!lingerDue_.load(std::memory_order_relaxed) || !lingerDue_.exchange(false)) return nullptr;
    // Requests have not followed responses lately: a probe now and then,
    // so that the rate can recover.
    if (lingerHits_.Rate() < kLingerMinRate && !ProbeDue(lingerProbeAt_, ClockTicks(), kLingerProbeMicros))
        return nullptr;
    SpinPolicy& policy = SpinPolicy::Instance();
    const SpinPolicy::Spin spin = policy.Begin(lingerHits_.Scale(kLingerMicros), true);
    if (spin.ticks == 0) return nullptr;
    const std::shared_ptr<const InLinks> links = Snapshot();
    const int64_t start = ClockTicks();
    int64_t now = start;
    int64_t longestGap = 0;
    SharePacket* packet = nullptr;
    for (unsigned poll = 0; now - start < spin.ticks && !destroyed_; ++poll) {
        if (spin.yield && poll >= kTightPolls)
            SwitchToThread();
        else
            SpinPause(poll);
        const int64_t polled = ClockTicks();
        longestGap = std::max(longestGap, polled - now);
        now = polled;
        PumpLinks(*links, nullptr);
        if ((packet = PopQueued()) != nullptr) break;
    }
    policy.End(spin, now - start, longestGap);
    lingerHits_.Record(packet != nullptr);
    return packet;
}

bool Channel::ProbeDue(std::atomic<int64_t>& next, int64_t now, int64_t everyMicros) {
    if (now < next.load(std::memory_order_relaxed)) return false;
    next.store(now + SpinTicks(everyMicros), std::memory_order_relaxed);
    return true;
}

SharePacket* Channel::PopQueued() {
    if (queued_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<SpinLock> guard(stateLock_);
    // Senders in turn: a backlog of one delays another's packets by at most
    // one packet per sending tree.
    SharePacket* packet = queue_.Pop();
    if (packet == nullptr) return nullptr;
    queued_.store(queued_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // Everything that arrived has been taken: the listener has nothing new
    // to report.
    if (queue_.Empty()) reportedArrivals_ = arrivals_;
    return packet;
}

bool Channel::TakeDisconnect(char* name) {
    std::lock_guard<SpinLock> guard(stateLock_);
    if (notices_.empty()) {
        name[0] = '\0';
        return false;
    }
    const std::string& oldest = notices_.front();
    const size_t length = std::min(oldest.size(), kNameBuffer - 1);
    memcpy(name, oldest.data(), length);
    name[length] = '\0';
    notices_.pop_front();
    return true;
}

template <typename Ready>
bool Channel::WaitUntil(int slot, const std::string* peer, uint32_t timeoutMs, int64_t spinMicros,
                        Ready ready, const SpinHabits& habits, WaitReport* report) {
    uint32_t version = linksVersion_.load(std::memory_order_seq_cst);
    std::shared_ptr<const InLinks> links = Snapshot();
    auto refresh = [&] {
        const uint32_t now = linksVersion_.load(std::memory_order_seq_cst);
        if (now == version) return false;
        version = now;
        links = Snapshot();
        return true;
    };
    bool unseen = false;
    if (ready(*links, &unseen)) return true;
    if (timeoutMs == 0) return false;
    const Deadline deadline(timeoutMs);
    auto watched = [&](const std::shared_ptr<InLink>& link) {
        return peer == nullptr || link->Peer().name == *peer;
    };
    SpinPolicy& policy = SpinPolicy::Instance();
    for (;;) {
        // Spin: shared memory and the time-stamp counter only, as long as
        // the machine affords it now.
        const SpinPolicy::Spin spin = policy.Begin(
            habits.hits != nullptr ? habits.hits->Scale(spinMicros) : spinMicros, habits.blocked);
        if (spin.ticks > 0) {
            const int64_t spinStart = ClockTicks();
            const int64_t baseEnd = spinStart + spin.ticks;
            int64_t now = spinStart;
            int64_t longestGap = 0;
            bool caught = false;
            bool extended = false;  // spinning for an answer beyond the spin
            int64_t window = 0;
            unsigned poll = 0;
            do {
                if (spin.yield && poll >= kTightPolls)
                    SwitchToThread();
                else
                    SpinPause(poll);
                ++poll;
                const int64_t polled = ClockTicks();
                longestGap = std::max(longestGap, polled - now);
                now = polled;
                refresh();
                if (ready(*links, &unseen)) {
                    caught = true;
                    break;
                }
                now = ClockTicks();
                if (now >= baseEnd) {
                    const int64_t until = habits.answerUntil != nullptr
                                              ? habits.answerUntil->load(std::memory_order_relaxed)
                                              : 0;
                    if (now >= until) break;
                    // A window that passed without an answer counts against them.
                    if (extended && until != window) habits.answerHits->Record(false);
                    extended = true;
                    window = until;
                }
            } while (true);
            policy.End(spin, now - spinStart, longestGap);
            if (habits.hits != nullptr) habits.hits->Record(caught);
            if (extended && habits.answerHits != nullptr) habits.answerHits->Record(caught);
            if (caught) return true;
        }
        if (deadline.Passed()) return false;
        if (slot < 0) {
            Sleep(1);
            continue;
        }
        // Sleep: mark the rings, then look once more, so that a writer
        // either sees the mark or its packet is seen here.
        const uint32_t bit = 1u << slot;
        const std::shared_ptr<const InLinks> marked = links;
        const bool caller = peer != nullptr;
        const bool crowded = !caller && policy.Crowded();
        for (const auto& link : *marked) {
            if (!watched(link)) continue;
            if (caller)
                link->callersAsleep.fetch_add(1, std::memory_order_seq_cst);
            else if (crowded && HoldOffListener(*link))
                continue;
            link->reader.SetReaderWaiting(bit);
        }
        slots_.MarkSleeping(slot);
        // A link added meanwhile is not marked, and a ring that another
        // thread was reading was not looked at: go round again instead.
        // `ready` may consume what it reports, so a true result is final.
        unseen = false;
        const bool changed = refresh();
        const bool readyNow = !changed && ready(*links, &unseen);
        if (!changed && !readyNow && !unseen) {
            const int64_t asleep = ClockTicks();
            const bool queued = queued_.load(std::memory_order_relaxed) != 0;
            WaitForSingleObject(slots_.Event(slot), deadline.RemainingMs());
            if (report != nullptr) {
                report->slept = true;
                report->sleptQueued = queued;
                report->sleptTicks += ClockTicks() - asleep;
            }
        } else if (unseen && spin.ticks == 0) {
            SwitchToThread();  // the busy reader is likely on this processor's queue
        }
        slots_.ClearSleeping(slot);
        for (const auto& link : *marked) {
            if (!watched(link)) continue;
            link->reader.ClearReaderWaiting(bit);
            if (caller) CallerAwake(link);
        }
        if (readyNow) return true;
        refresh();
        if (ready(*links, &unseen)) return true;
    }
}

// On a crowded machine every wake-up takes a processor from another thread
// and a kernel call from the writer: a caller asleep for its answer on a ring
// is woken by the answer alone, and the listener sleeps without its mark
// there. The last caller to wake hands the ring back to it.
bool Channel::CallersHold(const InLink& link) {
    // A ring left unread when its callers fell asleep stays the listener's:
    // no new write would wake them for it.
    return link.callersAsleep.load(std::memory_order_seq_cst) != 0 &&
           link.drained.load(std::memory_order_seq_cst);
}

bool Channel::HoldOffListener(InLink& link) {
    if (!CallersHold(link)) return false;
    link.listenerHeldOff.store(true, std::memory_order_seq_cst);
    // A caller that woke, or a pump that left packets, meanwhile may not
    // have seen the flag.
    return CallersHold(link);
}

void Channel::CallerAwake(const std::shared_ptr<InLink>& link) {
    if (link->callersAsleep.fetch_sub(1, std::memory_order_seq_cst) != 1 || destroyed_) return;
    if (!link->listenerHeldOff.load(std::memory_order_seq_cst) || !link->listenerHeldOff.exchange(false))
        return;
    // Marked before the ring is read, so that a packet written after the
    // read wakes the listener; one that came before is passed on here.
    const uint32_t listeners = slots_.Listeners();
    if (listeners == 0) return;
    link->reader.SetReaderWaiting(listeners);
    if (!Pump(link, false)) slots_.Wake(listeners);
}

int Channel::WaitForEvent(uint32_t timeoutMs) {
    const int slot = slots_.Acquire(true);
    int result = TRELM_EVENT_TIMEOUT;
    WaitReport report;
    // On a crowded machine a listener that has just passed on a synchronous
    // request sleeps at once: the next request comes only after the answer,
    // and a spin there would only lose its processor for a slice.
    const bool afterRequest =
        lastQueuedSync_.load(std::memory_order_relaxed) && SpinPolicy::Instance().Crowded();
    const int64_t spin = afterRequest ? 0 : listenSpinMicros_.load(std::memory_order_relaxed);
    const int64_t began = ClockTicks();
    WaitUntil(slot, nullptr, timeoutMs, spin, [&](const InLinks& links, bool* unseen) {
        if (destroyed_) return true;
        if (!PumpLinks(links, nullptr)) *unseen = true;
        const bool arrived = arrivals_.load(std::memory_order_acquire) != reportedArrivals_;
        const bool noticed = noticesQueued_.load(std::memory_order_acquire) != noticesReported_;
        if (!arrived && !noticed) return false;
        std::lock_guard<SpinLock> guard(stateLock_);
        if (arrivals_ != reportedArrivals_) {
            reportedArrivals_ = arrivals_;
            result = TRELM_EVENT_PACKETS;
            return true;
        }
        if (noticesReported_ != noticesQueued_) {
            ++noticesReported_;
            result = TRELM_EVENT_DISCONNECT;
            return true;
        }
        return false;
    }, SpinHabits{nullptr, &answerUntil_, &answerHits_, false}, &report);
    // One listener per channel: these are its own, relaxed throughout.
    const int64_t now = ClockTicks();
    if (report.slept) {
        // Packets that a spin of at most kMaxListenSpinMicros would have met
        // (see Clock.h): the sender paid a kernel call for them. Not when
        // packets were still queued as it fell asleep: then their taker is
        // behind, and a longer spin would only contend with it.
        const int64_t sleptMicros = report.sleptTicks / TicksPerMicro();
        const int64_t reach = report.sleptQueued
                                  ? kListenSpinGrowth * spin
                                  : std::max(kListenSpinGrowth * spin, kMaxListenSpinMicros);
        const bool soon = result == TRELM_EVENT_PACKETS && sleptMicros < reach &&
                          now >= listenGrowAfter_.load(std::memory_order_relaxed);
        const int64_t wanted = report.sleptQueued ? 2 * spin : 2 * (spin + sleptMicros);
        const int64_t grown = std::min(wanted, kMaxListenSpinMicros);
        listenSpinMicros_.store(soon ? grown : kSpinMicros, std::memory_order_relaxed);
        listenLateCatches_.store(0, std::memory_order_relaxed);
    } else if (spin > kSpinMicros && result == TRELM_EVENT_PACKETS) {
        const bool late = now - began > SpinTicks(kSpinMicros);
        const int lateCatches = late ? listenLateCatches_.load(std::memory_order_relaxed) + 1 : 0;
        listenLateCatches_.store(lateCatches, std::memory_order_relaxed);
        if (lateCatches >= kListenLateCatches) {
            listenSpinMicros_.store(kSpinMicros, std::memory_order_relaxed);
            listenGrowAfter_.store(now + SpinTicks(kListenBackoffMicros), std::memory_order_relaxed);
            listenLateCatches_.store(0, std::memory_order_relaxed);
        }
    }
    slots_.Release(slot);
    return result;
}

// --- Sending -----------------------------------------------------------------

std::shared_ptr<OutLink> Channel::FindOutLink(const char* peer) {
    std::lock_guard<SpinLock> guard(outLock_);
    auto it = outLinks_.find(peer);
    return it == outLinks_.end() ? nullptr : it->second;
}

namespace {

struct ConnectJob {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<OutLink> link;
    HANDLE pipe;
    DWORD owner;
};

// A set-up thread needs little: a handshake and a mapping.
const unsigned kConnectStack = 64 * 1024;

}  // namespace

std::shared_ptr<OutLink> Channel::Connect(const char* peer) {
    if (destroyed_) return nullptr;
    if (std::shared_ptr<OutLink> link = FindOutLink(peer)) return link;
    const DWORD owner = NameClaim::OwnerOf(peer);
    if (owner == 0) return nullptr;
    {
        std::lock_guard<SpinLock> guard(outLock_);
        auto failed = failedPeers_.find(peer);
        if (failed != failedPeers_.end()) {
            if (failed->second.owner == owner && ClockTicks() < failed->second.until)
                return nullptr;
            failedPeers_.erase(failed);
        }
    }
    // A peer without its channel fails here, at once; a busy pipe or a
    // handshake is the set-up thread's.
    bool busy = false;
    HANDLE pipe = OutLink::OpenPipe(peer, id_, &busy);
    if (pipe == INVALID_HANDLE_VALUE && !busy) return nullptr;
    // Only a peer of our own descendants (a worker, or what it started) may
    // not hold a send for its set-up; any other process is trusted to.
    bool descendant = false;
    ProcessTree::Of(owner, &descendant);
    std::shared_ptr<OutLink> link = OutLink::Make(peer, !descendant);
    if (link == nullptr) {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        return nullptr;
    }
    {
        std::lock_guard<SpinLock> guard(outLock_);
        auto it = outLinks_.find(peer);
        if (it != outLinks_.end() || destroyed_) {
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            return it != outLinks_.end() ? it->second : nullptr;
        }
        outLinks_[peer] = link;
    }
    ConnectJob* job = new (std::nothrow) ConnectJob{shared_from_this(), link, pipe, owner};
    HANDLE thread = job == nullptr ? nullptr
                                   : reinterpret_cast<HANDLE>(_beginthreadex(
                                         nullptr, kConnectStack, &Channel::ConnectMain, job,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread == nullptr) {
        delete job;
        // Without a thread the set-up runs here, as it always did.
        RunConnect(link, pipe, owner);
        return link;
    }
    CloseHandle(thread);
    return link;
}

unsigned __stdcall Channel::ConnectMain(void* raw) {
    std::unique_ptr<ConnectJob> job(static_cast<ConnectJob*>(raw));
    job->channel->RunConnect(job->link, job->pipe, job->owner);
    return 0;
}

void Channel::RunConnect(const std::shared_ptr<OutLink>& link, HANDLE pipe, DWORD owner) {
    Hello hello = {};
    hello.magic = kHelloMagic;
    hello.version = kProtocolVersion;
    hello.channelId = id_;
    hello.channelNonce = nonce_;
    memcpy(hello.name, ipcName_.c_str(), ipcName_.size() + 1);
    HANDLE watched = nullptr;
    PeerId id;
    bool ok = link->Open(pipe, id_, hello,
                         Deadline(link->Patient() ? kPatientConnectMs : kConnectMs), &watched, &id);
    const std::string name = link->Peer().name;
    if (ok) {
        // Known before its pipe is watched: a pipe that ends at once tears
        // this peer's links down.
        {
            std::lock_guard<SpinLock> guard(outLock_);
            link->Identify(id);
        }
        link->Connected(true);
        std::shared_ptr<PipeSession> session = PipeSession::Watch(
            io_, watched, std::weak_ptr<LinkOwner>(shared_from_this()), std::weak_ptr<Link>(link));
        ok = session != nullptr;
        if (ok) link->AttachPipe(session);
    }
    bool kept = false;
    {
        std::lock_guard<SpinLock> guard(outLock_);
        auto it = outLinks_.find(name);
        const bool listed = it != outLinks_.end() && it->second == link;
        kept = ok && listed && !destroyed_ && !link->Closed();
        if (!kept && listed) outLinks_.erase(it);
        if (!ok && !destroyed_) {
            const int64_t now = ClockTicks();
            for (auto old = failedPeers_.begin(); old != failedPeers_.end();)
                old = old->second.until <= now ? failedPeers_.erase(old) : std::next(old);
            if (failedPeers_.size() >= kMaxFailedPeers) failedPeers_.erase(failedPeers_.begin());
            failedPeers_[name] =
                FailedPeer{owner, now + int64_t(kConnectRetryMs) * 1000 * TicksPerMicro()};
        }
    }
    if (kept) return;
    link->Connected(false);
    link->Close();
    if (ok) return;
    // A request sent while the link was being set up waits in vain.
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        for (PendingCall* call : pending_)
            if (call->peer == name && call->state == PendingCall::kWaiting)
                call->state = PendingCall::kFailed;
    }
    slots_.Wake(WaitSlots::kAll);
}

OutLink::Result Channel::Send(const char* peer, uint32_t kind, int32_t serial, const void* data,
                              uint32_t size, const Deadline& deadline) {
    if (!IsValidIpcName(peer) || size > TRELM_MAX_PACKET || (size != 0 && data == nullptr))
        return OutLink::Result::kFailed;
    // A link found broken is replaced once: the peer may have created its
    // channel again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (destroyed_) return OutLink::Result::kFailed;
        std::shared_ptr<OutLink> link = Connect(peer);
        if (link == nullptr) return OutLink::Result::kFailed;
        OutLink::Result result = link->Write(kind, serial, data, size, deadline);
        if (result != OutLink::Result::kBroken) return result;
        TearDown(link->Peer());
    }
    return OutLink::Result::kFailed;
}

void Channel::ExpectAnswer() {
    // A window's spin would lose its processor for a slice (SpinPolicy.h).
    if (SpinPolicy::Instance().Crowded()) return;
    const int64_t now = ClockTicks();
    // A window open for long enough yet is left as it is: a stream of sends
    // does not keep taking the cache line that a spinning listener reads.
    if (answerUntil_.load(std::memory_order_relaxed) - now > SpinTicks(kAnswerSpinMicros / 2)) return;
    const bool paying = answerHits_.Rate() >= kAnswerMinRate;
    // Now and then a window all the same, so that the rate can recover.
    if (!paying && !ProbeDue(answerProbeAt_, now, kAnswerProbeMicros)) return;
    answerUntil_.store(now + SpinTicks(kAnswerSpinMicros), std::memory_order_relaxed);
    // A sleeping listener is woken to spin now, while the request travels,
    // instead of by the answer's writer: its wake-up leaves the answer's path.
    if (paying) slots_.Wake(slots_.Listeners());
}

bool Channel::SendRequest(const char* peer, const void* data, uint32_t size) {
    const bool sent = Send(peer, kKindOneWay, 0, data, size, Deadline::Never()) == OutLink::Result::kSent;
    if (sent) ExpectAnswer();
    return sent;
}

bool Channel::SendResponse(const char* peer, const void* data, uint32_t size, int32_t serial) {
    const bool sent = Send(peer, kKindResponse, serial, data, size, Deadline::Never()) ==
                      OutLink::Result::kSent;
    // The next request tends to follow the response.
    if (sent) {
        lingerDue_.store(true, std::memory_order_relaxed);
        ExpectAnswer();
    }
    return sent;
}

int Channel::SendRequestSync(const char* peer, const void* data, uint32_t size,
                             SharePacket** response, uint32_t waitMs) {
    if (!IsValidIpcName(peer)) return -1;
    const Deadline deadline(waitMs);
    PendingCall call;
    call.peer = peer;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        if (destroyed_) return -1;
        do {
            nextSerial_ = nextSerial_ == 0x7FFFFFFF ? 1 : nextSerial_ + 1;
        } while (FindPending(nextSerial_) != nullptr);
        call.serial = nextSerial_;
        pending_.push_back(&call);
    }
    call.slot = slots_.Acquire(false);
    // Registered before the request goes out: the answer may be quicker
    // than this thread.
    OutLink::Result sent = Send(peer, kKindSync, call.serial, data, size, deadline);
    if (sent == OutLink::Result::kSent) {
        WaitUntil(call.slot, &call.peer, deadline.RemainingMs(), kSyncSpinMicros,
                  [&](const InLinks& links, bool* unseen) {
            if (!PumpLinks(links, &call.peer)) *unseen = true;
            return call.state.load(std::memory_order_acquire) != PendingCall::kWaiting;
        }, SpinHabits{&syncHits_, nullptr, nullptr, true});
    }
    int state;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        pending_.erase(std::find(pending_.begin(), pending_.end(), &call));
        state = call.state;
    }
    slots_.Release(call.slot);
    if (state == PendingCall::kAnswered) {
        *response = call.response;
        return 1;
    }
    if (state == PendingCall::kFailed) return -1;
    if (sent == OutLink::Result::kSent || sent == OutLink::Result::kTimedOut) return 0;
    return -1;
}

// --- Links -------------------------------------------------------------------

void Channel::OnPipeConnected(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
        CloseHandle(pipe);
        return;
    }
    // Counted by process tree: a peer's children share its set-ups.
    const DWORD tree = ProcessTree::Of(pid);
    {
        // Only set-ups in progress count: a session that completed its
        // handshake lives on as its link's watcher, under the link limits.
        std::lock_guard<SpinLock> guard(stateLock_);
        handshakes_.erase(std::remove_if(handshakes_.begin(), handshakes_.end(),
                                         [](const Handshake& handshake) {
                                             std::shared_ptr<PipeSession> session =
                                                 handshake.session.lock();
                                             return session == nullptr || !session->InHandshake();
                                         }),
                          handshakes_.end());
        const size_t fromPeer = size_t(std::count_if(
            handshakes_.begin(), handshakes_.end(),
            [tree](const Handshake& handshake) { return handshake.tree == tree; }));
        if (destroyed_ || handshakes_.size() >= kMaxHandshakes ||
            fromPeer >= kMaxHandshakesPerPeer) {
            CloseHandle(pipe);
            return;
        }
    }
    std::shared_ptr<PipeSession> session =
        PipeSession::Accept(io_, pipe, std::weak_ptr<LinkOwner>(shared_from_this()));
    if (session == nullptr) return;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        handshakes_.push_back(Handshake{session, tree});
    }
    if (destroyed_) session->Close();
    io_.RequestTicks();  // a handshake that stalls is closed by a tick
}

std::shared_ptr<InLink> Channel::AcceptHello(const Hello& hello, DWORD clientPid,
                                             Welcome* welcome) {
    if (hello.magic != kHelloMagic || hello.version != kProtocolVersion || hello.channelId != id_)
        return nullptr;
    char name[kNameBuffer];
    memcpy(name, hello.name, sizeof(name));
    if (!IsValidIpcName(name)) return nullptr;
    // The sender must be the process that holds the name it gives.
    if (clientPid == 0 || NameClaim::OwnerOf(name) != clientPid) return nullptr;
    const DWORD tree = ProcessTree::Of(clientPid);
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        if (destroyed_ || inLinks_->size() >= kMaxInLinks) return nullptr;
        size_t fromTree = 0;
        for (const auto& link : *inLinks_)
            if (link->Tree() == tree) ++fromTree;
        if (fromTree >= kMaxInLinksPerPeer) return nullptr;
    }
    PeerId peer;
    peer.name = name;
    peer.pid = clientPid;
    peer.nonce = hello.channelNonce;
    // A ring whose name another process took first is never used; the
    // link gets a fresh name instead.
    std::shared_ptr<InLink> link;
    uint32_t number = 0;
    for (int attempt = 0; attempt < kRingNameAttempts && link == nullptr; ++attempt) {
        number = RandomNumber();
        link = InLink::Create(peer, number);
    }
    if (link == nullptr) return nullptr;
    link->SetTree(tree);
    welcome->magic = kWelcomeMagic;
    welcome->version = kProtocolVersion;
    welcome->channelNonce = nonce_;
    welcome->link = number;
    welcome->ringSize = kRingDataSize;
    return link;
}

bool Channel::RegisterInLink(const std::shared_ptr<InLink>& link) {
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        if (destroyed_) return false;
        std::shared_ptr<InLinks> links = std::make_shared<InLinks>(*inLinks_);
        links->push_back(link);
        SetLinks(std::move(links));
    }
    // Waiters re-mark their rings, this one included; the peer may already
    // have written to it.
    slots_.Wake(WaitSlots::kAll);
    return true;
}

void Channel::OnLinkBroken(const std::shared_ptr<Link>& link) { TearDown(link->Peer()); }

void Channel::TearDown(const PeerId& peer) {
    std::vector<std::shared_ptr<OutLink>> outs;
    {
        std::lock_guard<SpinLock> guard(outLock_);
        for (auto it = outLinks_.begin(); it != outLinks_.end();) {
            if (it->second->Peer() == peer) {
                outs.push_back(std::move(it->second));
                it = outLinks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    InLinks ins;
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        std::shared_ptr<InLinks> kept = std::make_shared<InLinks>();
        for (const auto& link : *inLinks_) (link->Peer() == peer ? ins : *kept).push_back(link);
        if (!ins.empty()) SetLinks(std::move(kept));
    }
    if (outs.empty() && ins.empty()) return;  // already reported
    for (const auto& link : outs) link->Close();
    // What the peer wrote before it went is still delivered, ahead of the notice.
    int64_t abandoned = 0;
    for (const auto& link : ins) {
        Pump(link, true);
        std::lock_guard<SpinLock> reading(link->readLock);
        abandoned += int64_t(link->assembler.HeldBytes());
        link->assembler.Reset();
        link->Close();
    }
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        if (!destroyed_ && !ins.empty())
            queue_.Book(ins.front()->Tree(), &ins.front()->queueHint, -abandoned);
        if (!destroyed_ && notices_.size() < kMaxNotices) {
            notices_.push_back(peer.name);
            ++noticesQueued_;
        }
        for (PendingCall* call : pending_)
            if (call->peer == peer.name && call->state == PendingCall::kWaiting)
                call->state = PendingCall::kFailed;
    }
    slots_.Wake(WaitSlots::kAll);
}

bool Channel::Tick() {
    if (destroyed_) return false;
    std::vector<std::shared_ptr<PipeSession>> overdue;
    bool handshaking = false;
    const int64_t now = ClockTicks();
    const int64_t limit = kHandshakeMs * 1000 * TicksPerMicro();
    {
        std::lock_guard<SpinLock> guard(stateLock_);
        for (auto& handshake : handshakes_) {
            std::shared_ptr<PipeSession> session = handshake.session.lock();
            if (session == nullptr || !session->InHandshake()) continue;
            if (session->HandshakeOverdue(now, limit))
                overdue.push_back(std::move(session));
            else
                handshaking = true;
        }
    }
    for (auto& session : overdue) session->Close();
    const bool retrying = acceptor_ != nullptr && acceptor_->Tick();
    return handshaking || retrying;
}

}  // namespace trelm
