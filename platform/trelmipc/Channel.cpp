#include "Channel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Acceptor.h"
#include "Handshake.h"
#include "IoService.h"
#include "NameClaim.h"
#include "Names.h"
#include "PacketPool.h"
#include "PipeSession.h"

namespace trelm {
namespace {

// Numbers the rings this process creates; with the process id they name them.
std::atomic<uint32_t> gLinkNumbers{0};

const size_t kBatch = 32;
const size_t kPacketOverhead = 96;

}  // namespace

Channel::Channel(IoService& io, const char* ipcName, uint32_t id, uint32_t nonce)
    : io_(io), ipcName_(ipcName), id_(id), nonce_(nonce), slots_(nonce),
      inLinks_(std::make_shared<InLinks>()) {}

Channel::~Channel() {
    for (SharePacket* packet : queue_) PacketPool::Free(packet);
}

bool Channel::Open() {
    acceptor_ = std::make_shared<Acceptor>(io_, ListenPipeName(ipcName_.c_str(), id_),
                                           std::weak_ptr<LinkOwner>(shared_from_this()));
    return acceptor_->Start();
}

void Channel::Close() {
    if (destroyed_.exchange(true)) return;
    std::shared_ptr<const InLinks> ins;
    std::deque<SharePacket*> queued;
    std::vector<std::weak_ptr<PipeSession>> handshakes;
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        ins = std::move(inLinks_);
        inLinks_ = std::make_shared<InLinks>();
        queued.swap(queue_);
        queuedBytes_ = 0;
        handshakes.swap(handshakes_);
        for (auto& entry : pending_)
            if (entry.second->state == PendingCall::kWaiting)
                entry.second->state = PendingCall::kFailed;
    }
    std::map<std::string, std::shared_ptr<OutLink>, std::less<>> outs;
    {
        std::lock_guard<SrwLock> guard(outLock_);
        outs.swap(outLinks_);
    }
    if (acceptor_) acceptor_->Close();
    for (auto& weak : handshakes)
        if (std::shared_ptr<PipeSession> session = weak.lock()) session->Close();
    for (const auto& link : *ins) link->Close();
    for (auto& entry : outs) entry.second->Close();
    for (SharePacket* packet : queued) PacketPool::Free(packet);
    slots_.Wake(WaitSlots::kAll);
}

// --- Receiving ---------------------------------------------------------------

std::shared_ptr<const Channel::InLinks> Channel::Snapshot() const {
    std::shared_lock<SrwLock> guard(stateLock_);
    return inLinks_;
}

void Channel::Pump(const std::shared_ptr<InLink>& link, bool all) {
    std::unique_lock<SrwLock> reading(link->readLock, std::try_to_lock);
    if (!reading.owns_lock()) {
        if (!all) return;  // another thread is reading this ring right now
        reading.lock();
    }
    Delivery batch[kBatch];
    size_t count = 0;
    size_t batchBytes = 0;  // not yet in queuedBytes_
    bool broken = false;
    for (;;) {
        if (!all && !link->assembler.Busy() && queuedBytes_ + batchBytes >= kQueueLimit) break;
        RecordHeader header;
        RingReader::Status status = link->reader.Peek(&header);
        if (status == RingReader::Status::kEmpty) break;
        if (status == RingReader::Status::kBroken) {
            broken = true;
            break;
        }
        void* dest = link->assembler.Begin(header);
        if (dest != nullptr) link->reader.CopyPayload(dest);
        link->reader.Consume();
        if (link->reader.TakeWriterWaiting()) link->SignalSpace();
        PacketAssembler::Packet done = link->assembler.Finish();
        if (done.packet != nullptr) {
            batch[count].packet = done.packet;
            batch[count].kind = done.kind;
            batchBytes += size_t(done.packet->dataSize) + kPacketOverhead;
            if (++count == kBatch) {
                Deliver(link->Peer().name, batch, count);
                count = 0;
                batchBytes = 0;
            }
        }
    }
    if (count != 0) Deliver(link->Peer().name, batch, count);
    reading.unlock();
    if (broken) TearDown(link->Peer());
}

void Channel::PumpLinks(const std::string* peer) {
    std::shared_ptr<const InLinks> links = Snapshot();
    for (const auto& link : *links)
        if (peer == nullptr || link->Peer().name == *peer) Pump(link, false);
}

void Channel::Deliver(const std::string& peer, Delivery* batch, size_t count) {
    uint32_t wake = 0;
    size_t dropped = 0;
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        for (size_t i = 0; i < count; ++i) {
            Delivery& delivery = batch[i];
            if (delivery.kind == kKindResponse) {
                auto it = pending_.find(delivery.packet->serial);
                PendingCall* call = it == pending_.end() ? nullptr : it->second;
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
                queue_.push_back(delivery.packet);
                queuedBytes_ += size_t(delivery.packet->dataSize) + kPacketOverhead;
                ++arrivals_;
                wake |= slots_.Listeners();
            }
        }
    }
    for (size_t i = 0; i < dropped; ++i) PacketPool::Free(batch[i].packet);
    if (wake != 0) slots_.Wake(wake);
}

SharePacket* Channel::TakePacket() {
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::lock_guard<SrwLock> guard(stateLock_);
            if (!queue_.empty()) {
                SharePacket* packet = queue_.front();
                queue_.pop_front();
                queuedBytes_ -= size_t(packet->dataSize) + kPacketOverhead;
                return packet;
            }
        }
        if (pass == 0) PumpLinks(nullptr);
    }
    return nullptr;
}

bool Channel::TakeDisconnect(char* name) {
    std::lock_guard<SrwLock> guard(stateLock_);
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
bool Channel::WaitUntil(int slot, const std::string* peer, const Deadline& deadline, Ready ready) {
    int64_t spinEnd = NowMicros() + kSpinMicros;
    for (;;) {
        if (ready()) return true;
        if (deadline.Passed()) return false;
        if (NowMicros() < spinEnd) {
            for (int i = 0; i < 16; ++i) YieldProcessor();
            continue;
        }
        if (slot < 0) {
            Sleep(1);
            continue;
        }
        const uint32_t bit = 1u << slot;
        std::shared_ptr<const InLinks> links = Snapshot();
        for (const auto& link : *links)
            if (peer == nullptr || link->Peer().name == *peer) link->reader.SetReaderWaiting(bit);
        slots_.MarkSleeping(slot);
        const bool now = ready();
        if (!now) WaitForSingleObject(slots_.Event(slot), deadline.RemainingMs());
        slots_.ClearSleeping(slot);
        for (const auto& link : *links)
            if (peer == nullptr || link->Peer().name == *peer) link->reader.ClearReaderWaiting(bit);
        if (now) return true;
        spinEnd = NowMicros() + kSpinMicros;
    }
}

int Channel::WaitForEvent(uint32_t timeoutMs) {
    const Deadline deadline(timeoutMs);
    const int slot = slots_.Acquire(true);
    int result = TRELM_EVENT_TIMEOUT;
    WaitUntil(slot, nullptr, deadline, [&] {
        if (destroyed_) return true;
        PumpLinks(nullptr);
        std::lock_guard<SrwLock> guard(stateLock_);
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
    });
    slots_.Release(slot);
    return result;
}

// --- Sending -----------------------------------------------------------------

std::shared_ptr<OutLink> Channel::FindOutLink(const char* peer) {
    std::shared_lock<SrwLock> guard(outLock_);
    auto it = outLinks_.find(peer);
    return it == outLinks_.end() ? nullptr : it->second;
}

std::shared_ptr<OutLink> Channel::Connect(const char* peer, const Deadline& deadline) {
    std::lock_guard<SrwLock> connecting(connectLock_);
    if (std::shared_ptr<OutLink> link = FindOutLink(peer)) return link;
    if (destroyed_) return nullptr;
    Hello hello = {};
    hello.magic = kHelloMagic;
    hello.version = kProtocolVersion;
    hello.channelId = id_;
    hello.channelNonce = nonce_;
    memcpy(hello.name, ipcName_.c_str(), ipcName_.size() + 1);
    HANDLE pipe = nullptr;
    std::shared_ptr<OutLink> link =
        OutLink::Connect(peer, id_, hello, deadline.Within(kConnectMs), &pipe);
    if (link == nullptr) return nullptr;
    std::shared_ptr<PipeSession> session = PipeSession::Watch(
        io_, pipe, std::weak_ptr<LinkOwner>(shared_from_this()), std::weak_ptr<Link>(link));
    if (session == nullptr) return nullptr;
    link->AttachPipe(session);
    std::lock_guard<SrwLock> guard(outLock_);
    if (destroyed_) {
        link->Close();
        return nullptr;
    }
    outLinks_[peer] = link;
    return link;
}

OutLink::Result Channel::Send(const char* peer, uint32_t kind, int32_t serial, const void* data,
                              uint32_t size, const Deadline& deadline) {
    if (!IsValidIpcName(peer) || size > TRELM_MAX_PACKET || (size != 0 && data == nullptr))
        return OutLink::Result::kFailed;
    // A link found broken is replaced once: the peer may have created its
    // channel again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (destroyed_) return OutLink::Result::kFailed;
        std::shared_ptr<OutLink> link = FindOutLink(peer);
        if (link == nullptr) link = Connect(peer, deadline);
        if (link == nullptr) return OutLink::Result::kFailed;
        OutLink::Result result = link->Write(kind, serial, data, size, deadline);
        if (result != OutLink::Result::kBroken) return result;
        TearDown(link->Peer());
    }
    return OutLink::Result::kFailed;
}

bool Channel::SendRequest(const char* peer, const void* data, uint32_t size) {
    return Send(peer, kKindOneWay, 0, data, size, Deadline::Never()) == OutLink::Result::kSent;
}

bool Channel::SendResponse(const char* peer, const void* data, uint32_t size, int32_t serial) {
    return Send(peer, kKindResponse, serial, data, size, Deadline::Never()) ==
           OutLink::Result::kSent;
}

int Channel::SendRequestSync(const char* peer, const void* data, uint32_t size,
                             SharePacket** response, uint32_t waitMs) {
    const Deadline deadline(waitMs);
    if (!IsValidIpcName(peer)) return -1;
    PendingCall call;
    call.peer = peer;
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        if (destroyed_) return -1;
        do {
            nextSerial_ = nextSerial_ == 0x7FFFFFFF ? 1 : nextSerial_ + 1;
        } while (pending_.count(nextSerial_) != 0);
        call.serial = nextSerial_;
        pending_[call.serial] = &call;
    }
    call.slot = slots_.Acquire(false);
    // Registered before the request goes out: the answer may be quicker
    // than this thread.
    OutLink::Result sent = Send(peer, kKindSync, call.serial, data, size, deadline);
    if (sent == OutLink::Result::kSent) {
        WaitUntil(call.slot, &call.peer, deadline, [&] {
            PumpLinks(&call.peer);
            std::shared_lock<SrwLock> guard(stateLock_);
            return call.state != PendingCall::kWaiting;
        });
    }
    PendingCall::State state;
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        pending_.erase(call.serial);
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
    std::lock_guard<SrwLock> guard(stateLock_);
    handshakes_.erase(std::remove_if(handshakes_.begin(), handshakes_.end(),
                                     [](const std::weak_ptr<PipeSession>& session) {
                                         return session.expired();
                                     }),
                      handshakes_.end());
    if (destroyed_ || handshakes_.size() >= kMaxHandshakes) {
        CloseHandle(pipe);
        return;
    }
    std::shared_ptr<PipeSession> session =
        PipeSession::Accept(io_, pipe, std::weak_ptr<LinkOwner>(shared_from_this()));
    if (session != nullptr) {
        handshakes_.push_back(session);
        io_.RequestTicks();  // a handshake that stalls is closed by a tick
    }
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
    {
        std::shared_lock<SrwLock> guard(stateLock_);
        if (destroyed_ || inLinks_->size() >= kMaxInLinks) return nullptr;
    }
    PeerId peer;
    peer.name = name;
    peer.pid = clientPid;
    peer.nonce = hello.channelNonce;
    const uint32_t number = ++gLinkNumbers;
    std::shared_ptr<InLink> link = InLink::Create(std::move(peer), number);
    if (link == nullptr) return nullptr;
    welcome->magic = kWelcomeMagic;
    welcome->version = kProtocolVersion;
    welcome->channelNonce = nonce_;
    welcome->link = number;
    welcome->ringSize = kRingDataSize;
    return link;
}

bool Channel::RegisterInLink(const std::shared_ptr<InLink>& link) {
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        if (destroyed_) return false;
        std::shared_ptr<InLinks> links = std::make_shared<InLinks>(*inLinks_);
        links->push_back(link);
        inLinks_ = std::move(links);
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
        std::lock_guard<SrwLock> guard(outLock_);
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
        std::lock_guard<SrwLock> guard(stateLock_);
        std::shared_ptr<InLinks> kept = std::make_shared<InLinks>();
        for (const auto& link : *inLinks_) (link->Peer() == peer ? ins : *kept).push_back(link);
        if (!ins.empty()) inLinks_ = std::move(kept);
    }
    if (outs.empty() && ins.empty()) return;  // already reported
    for (const auto& link : outs) link->Close();
    // What the peer wrote before it went is still delivered, ahead of the notice.
    for (const auto& link : ins) {
        Pump(link, true);
        link->Close();
    }
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        if (!destroyed_ && notices_.size() < kMaxNotices) {
            notices_.push_back(peer.name);
            ++noticesQueued_;
        }
        for (auto& entry : pending_) {
            PendingCall* call = entry.second;
            if (call->peer == peer.name && call->state == PendingCall::kWaiting)
                call->state = PendingCall::kFailed;
        }
    }
    slots_.Wake(WaitSlots::kAll);
}

bool Channel::Tick() {
    if (destroyed_) return false;
    std::vector<std::shared_ptr<PipeSession>> overdue;
    bool handshaking = false;
    const int64_t now = NowMicros();
    {
        std::lock_guard<SrwLock> guard(stateLock_);
        for (auto& weak : handshakes_) {
            std::shared_ptr<PipeSession> session = weak.lock();
            if (session == nullptr || !session->InHandshake()) continue;
            if (session->HandshakeOverdue(now, kHandshakeMicros))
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
