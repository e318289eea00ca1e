#include "session/SessionHandler.h"

#include <cstring>
#include <mutex>

#include "channel/IPCChannel.h"
#include "common/DebugLog.h"
#include "common/LogLimit.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/SessionChannel.h"
#include "session/SessionRegistry.h"

namespace wl {
namespace {

std::atomic<uint32_t> sessionCounter{0};

using QueueGuard = std::lock_guard<Lock>;

}  // namespace

// Returns false so that a caller can set the last error and leave in a single return statement.
bool Refuse(DWORD error) {
    SetLastError(error);
    return false;
}

// Zero is skipped because destID holds 0 before a handshake: after 4294967295 the sum wraps to 0
// and the id handed out is 1. If another thread changes the counter first, the exchange reloads
// current and the loop computes again, so two threads do not get the same step.
uint32_t NextSessionID(std::atomic<uint32_t>& counter) {
    uint32_t current = counter.load();
    uint32_t next = 0;
    do {
        next = current + 1u;
        if (next == 0) next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

uint32_t NextSessionID() {
    return NextSessionID(sessionCounter);
}

SessionHandler::SessionHandler(uint16_t channelID, uint32_t groupID, const wchar_t* loadName,
                               const wchar_t* exeName, const wchar_t* appName)
    : destID(0), id(NextSessionID()), groupID(groupID), channelID(channelID) {
    // The names are optional; a worker's stub passes null for all three, and the members then keep
    // their initial state.
    if (loadName != nullptr) this->loadName = loadName;
    if (exeName != nullptr) this->exeName = exeName;
    if (appName != nullptr) this->appName = appName;
}

SessionHandler::~SessionHandler() = default;

// Takes the lock because a handshake may be storing a new id at the same moment.
uint32_t SessionHandler::GetDestID() const {
    QueueGuard guard(queueLock);
    return destID;
}

SessionChannel* SessionHandler::GetChannel() const {
    const SessionDirectory* directory = SessionDirectory::Current();
    return directory != nullptr ? directory->GetSessionChannel(channelID) : nullptr;
}

IPCChannel* SessionHandler::GetTransport() const {
    SessionChannel* channel = GetChannel();
    return channel != nullptr ? &channel->GetTransport() : nullptr;
}

const OwnerThread* SessionHandler::GetWindowThread() const {
    const IPCChannel* transport = GetTransport();
    return transport != nullptr ? &transport->WindowThread() : nullptr;
}

bool SessionHandler::IsOffChannelThread() const {
    const SessionDirectory* directory = SessionDirectory::Current();
    return directory != nullptr && directory->GetSessionChannel(channelID) != nullptr &&
           !directory->IsOwnerThread(channelID);
}

bool SessionHandler::GetPendingRequest(uint32_t* serial) const {
    const uint64_t noted = pendingRequest.load(std::memory_order_acquire);
    if (serial != nullptr) *serial = static_cast<uint32_t>(noted);
    return (noted & kRequestPendingBit) != 0;
}

void SessionHandler::ResetInitialized() {
    LeaveListener(false);
    QueueGuard guard(queueLock);
    initialized = false;
}

void SessionHandler::WriteHeader(SerializeStream& stream) const {
    WritePacketHeader(stream, static_cast<int32_t>(GetDestID()), static_cast<int32_t>(groupID));
}

// Steps over the two 32-bit values that WritePacketHeader put in front, destination and group, 8
// bytes in all.
void SessionHandler::SkipHeader(SerializeStream& stream) {
    ReadInt32(stream);
    ReadInt32(stream);
}

// Takes dest as a parameter so that SendRequest knows which id it wrote and can compare it later.
void SessionHandler::Frame(IPCMessage* message, SerializeStream& stream, uint32_t dest) const {
    WritePacketHeader(stream, static_cast<int32_t>(dest), static_cast<int32_t>(groupID));
    message->Write(stream.AsHandle());
}

// The destination is the first field of a framed packet, so overwriting 4 bytes readdresses it: a
// block queued with 0 gets 7 once the peer's id is 7. Reads destID directly, so the caller must
// hold queueLock.
void SessionHandler::PatchDestID(std::vector<uint8_t>& block) const {
    if (block.size() < 4) return;
    const int32_t dest = static_cast<int32_t>(destID);
    std::memcpy(block.data(), &dest, 4);
}

void SessionHandler::InitSession() {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return;
    InitSessionMessage message(static_cast<int32_t>(id));
    SerializeStream stream(SerializeStream::kDefaultReserve);
    Frame(&message, stream, GetDestID());
    // Limited: every 4136 of the group's worker starts the handshake again.
    if (!channel->SendRequest(groupID, stream.GetData(), static_cast<uint32_t>(stream.GetSize())))
        WL_LIMITED_LOG("Send failed: SessionHandler::InitSession(). groupID is %d; id is %d",
                       static_cast<int>(groupID), static_cast<int>(id));
    WL_LIMITED_LOG("%s. groupID is %d; id is %d", "SessionHandler::InitSession()",
                   static_cast<int>(groupID), static_cast<int>(id));
}

bool SessionHandler::OnInitSession(uint32_t peerID) {
    {
        // The inner block releases the lock before FlushPendingRequests takes it for itself.
        QueueGuard guard(queueLock);
        destID = peerID;
    }
    // Must come before the reply. It sets initialized, without which SendRequest would queue the
    // reply; it also means the peer receives the stored requests before the reply.
    FlushPendingRequests();
    InitSessionCompleteMessage reply(static_cast<int32_t>(id));
    if (!SendRequest(&reply))
        WL_LIMITED_LOG("Send failed: SessionHandler::OnInitSession(). groupID is %d; id is %d",
                       static_cast<int>(groupID), static_cast<int>(id));
    WL_LIMITED_LOG("%s. groupID is %d; id is %d; destID is %d", "SessionHandler::OnInitSession()",
                   static_cast<int>(groupID), static_cast<int>(id), static_cast<int>(peerID));
    return true;
}

bool SessionHandler::OnInitSessionComplete(uint32_t peerID) {
    {
        QueueGuard guard(queueLock);
        destID = peerID;
    }
    // Sends no answer of its own, as the peer's id is all this side was waiting for. The stored
    // requests can go out now.
    FlushPendingRequests();
    WL_LIMITED_LOG("%s. groupID is %d; id is %d", "SessionHandler::OnInitSessionComplete()",
                   static_cast<int>(groupID), static_cast<int>(id));
    return true;
}

void SessionHandler::FlushPendingRequests() {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return;
    // The queue is sent under the lock, so a request that finds the handler
    // initialized goes out only after every queued one.
    QueueGuard guard(queueLock);
    initialized = true;
    for (std::vector<uint8_t>& block : pendingRequests) {
        PatchDestID(block);
        if (!channel->SendRequest(groupID, block.data(), static_cast<uint32_t>(block.size())))
            WL_LIMITED_LOG(
                "Send failed: SessionHandler::FlushPendingRequests(). groupID is %d; id is %d",
                static_cast<int>(groupID), static_cast<int>(id));
        std::vector<uint8_t>().swap(block);
    }
    pendingRequests.clear();
}

bool SessionHandler::SendRequest(IPCMessage* message) {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return Refuse(ERROR_NOT_FOUND);
    if (message == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    SerializeStream stream(SerializeStream::kDefaultReserve);
    const uint32_t framedDest = GetDestID();
    Frame(message, stream, framedDest);
    const uint8_t* data = stream.GetData();
    const uint32_t size = static_cast<uint32_t>(stream.GetSize());
    std::vector<uint8_t> patched;
    {
        QueueGuard guard(queueLock);
        if (!initialized) {
            pendingRequests.emplace_back(data, data + size);
            // Not a failure: it goes out with the handshake.
            return Refuse(ERROR_IO_PENDING);
        }
        // The handshake completed while the message was being written.
        if (destID != framedDest) {
            patched.assign(data, data + size);
            PatchDestID(patched);
            data = patched.data();
        }
    }
    return channel->SendRequest(groupID, data, size);
}

bool SessionHandler::SendRequestSync(IPCMessage* message, uint32_t wait, SerializeStream* reply) {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return Refuse(ERROR_NOT_FOUND);
    uint32_t dest = 0;
    {
        QueueGuard guard(queueLock);
        if (message == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
        if (!initialized) return Refuse(ERROR_NOT_READY);
        if (inSyncRequest) return Refuse(ERROR_BUSY);
        inSyncRequest = true;
        dest = destID;
    }
    SerializeStream stream(SerializeStream::kDefaultReserve);
    Frame(message, stream, dest);
    SharePacket* response = nullptr;
    const bool sent = channel->SendRequestSync(groupID, stream.GetData(),
                                               static_cast<uint32_t>(stream.GetSize()),
                                               &response, 0, wait, 0);
    bool received = false;
    if (sent && reply != nullptr && response != nullptr) {
        if (response->data != nullptr && response->dataSize > 0)
            reply->WriteBytes(response->data, response->dataSize);
        SkipHeader(*reply);
        received = true;
    }
    // The transport's reason (ERROR_TIMEOUT, ERROR_BROKEN_PIPE) is kept.
    const DWORD error = sent ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : GetLastError();
    if (response != nullptr) DestroySharePacket(response);
    QueueGuard guard(queueLock);
    inSyncRequest = false;
    if (!received) SetLastError(error);
    return received;
}

bool SessionHandler::SendResponse(SerializeStream* body) {
    uint32_t serial = 0;
    const bool pending = GetPendingRequest(&serial);
    return Answer(body, serial, pending);
}

bool SessionHandler::SendResponse(SerializeStream* body, uint32_t serial) {
    return Answer(body, serial, IsRequestPending());
}

bool SessionHandler::Answer(SerializeStream* body, uint32_t serial, bool pending) {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return Refuse(ERROR_NOT_FOUND);
    if (body == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    if (!initialized) return Refuse(ERROR_NOT_READY);
    if (!pending) return Refuse(ERROR_INVALID_STATE);
    SerializeStream stream(SerializeStream::kDefaultReserve);
    WriteHeader(stream);
    stream.WriteBytes(body->GetData(), body->GetSize());
    return channel->SendResponse(groupID, stream.GetData(),
                                 static_cast<uint32_t>(stream.GetSize()), serial);
}

bool SessionHandler::OnReceivePacket(SerializeStream& stream, const SharePacket* packet) {
    WL_DCHECK_THREAD_OF(GetWindowThread(),
                        "a session's packets are handled on its channel's thread");
    // The serial of the last request stays for GetRequestSerial.
    pendingRequest.fetch_and(~kRequestPendingBit, std::memory_order_acq_rel);
    if (stream.IsFailed()) return false;
    const uint32_t messageID = ReadUInt32(stream);
    // The peer sent a header and no id: nothing to hand on, nothing to answer.
    if (stream.IsFailed()) {
        WL_LIMITED_LOG(
            "SessionHandler::OnReceivePacket()  a packet too short for a message id was "
            "dropped. groupID is %d; id is %d",
            static_cast<int>(groupID), static_cast<int>(id));
        return false;
    }
    if (packet != nullptr && packet->requestKind == TRELM_REQUEST_SYNC)
        pendingRequest.store(kRequestPendingBit | static_cast<uint32_t>(packet->serial),
                             std::memory_order_release);
    if (messageID == static_cast<uint32_t>(kInitSessionID)) {
        InitSessionMessage open;
        // A handshake without the peer's id would pair the session with id 0.
        if (!open.Read(stream)) return false;
        const bool opened = OnInitSession(static_cast<uint32_t>(open.id));
        if (opened) AdmitToListener(packet);
        return opened;
    }
    if (messageID == static_cast<uint32_t>(kInitSessionCompleteID)) {
        InitSessionCompleteMessage answer;
        if (!answer.Read(stream)) return false;
        const bool completed = OnInitSessionComplete(static_cast<uint32_t>(answer.id));
        if (completed) AdmitToListener(packet);
        return completed;
    }
    return OnMessage(messageID, stream);
}

void SessionHandler::HandlePeerDisconnect() {
    WL_DCHECK_THREAD_OF(GetWindowThread(),
                        "a session hears of its peer's loss on its channel's thread");
    LeaveListener(false);
    pendingRequest.fetch_and(~kRequestPendingBit, std::memory_order_acq_rel);
    {
        QueueGuard guard(queueLock);
        initialized = false;
    }
    if (reconnectCount < 5) {
        ++reconnectCount;
        OnPeerLost();
    } else if (!gaveUp) {
        // The sixth loss: the stub reacts to none any more, and says so once.
        gaveUp = true;
        DebugLog("%s. groupID is %d; id is %d",
                 "SessionHandler::HandlePeerDisconnect()  the peer was lost a sixth time: "
                 "no more reconnects",
                 static_cast<int>(groupID), static_cast<int>(id));
        OnReconnectsExhausted();
    }
}

// The listener-thread delivery.

void SessionHandler::AdmitToListener(const SharePacket* handshake) {
    const ListenerDelivery::MessageFilter filter = ListenerFilter();
    IPCChannel* transport = GetTransport();
    ListenerDelivery* delivery = transport != nullptr ? transport->GetListenerDelivery() : nullptr;
    if (delivery != nullptr && filter != nullptr && handshake != nullptr)
        delivery->Admit(groupID, id, this, filter, handshake);
}

bool SessionHandler::LeaveListener(bool release) {
    IPCChannel* transport = GetTransport();
    ListenerDelivery* delivery = transport != nullptr ? transport->GetListenerDelivery() : nullptr;
    return delivery != nullptr && delivery->Withdraw(this, release);
}

bool SessionHandler::IsHeldByListener() const {
    IPCChannel* transport = GetTransport();
    ListenerDelivery* delivery = transport != nullptr ? transport->GetListenerDelivery() : nullptr;
    return delivery != nullptr && delivery->Holds(this);
}

void SessionHandler::OnListenerPacket(SerializeStream& stream, const SharePacket* packet) {
    WL_DCHECK_THREAD_OF(GetTransport() != nullptr ? &GetTransport()->ListenerThreadOf() : nullptr,
                        "a session's listener packets are handled on its channel's listener");
    pendingRequest.fetch_and(~kRequestPendingBit, std::memory_order_acq_rel);
    const uint32_t messageID = ReadUInt32(stream);
    if (stream.IsFailed()) return;
    if (packet != nullptr && packet->requestKind == TRELM_REQUEST_SYNC)
        pendingRequest.store(kRequestPendingBit | static_cast<uint32_t>(packet->serial),
                             std::memory_order_release);
    OnListenerMessage(messageID, stream);
}

}  // namespace wl
