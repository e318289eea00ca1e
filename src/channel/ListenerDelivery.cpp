#include "channel/ListenerDelivery.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "channel/ChannelThread.h"
#include "serialize/MessageIds.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"

namespace wl {
namespace {

using Guard = std::lock_guard<Lock>;

// A stalled listener looks this often whether it has been asked to stop.
constexpr DWORD kStallPollMs = 50;

// What a waiting packet counts against the bound: the heap block that the
// transport keeps it in (its bytes rounded up to the transport's block sizes:
// 1 KiB, 16 KiB, 72 KiB, then powers of two), its header and its entry here.
size_t CountedBytes(const SharePacket* packet) {
    const size_t size = static_cast<size_t>(packet->dataSize > 0 ? packet->dataSize : 0);
    size_t block = 1024;
    if (size > 72 * 1024) {
        block = 128 * 1024;
        while (block < size && block < (size_t(1) << 30)) block *= 2;
    } else if (size > 16 * 1024) {
        block = 72 * 1024;
    } else if (size > 1024) {
        block = 16 * 1024;
    }
    return block + sizeof(SharePacket) + 64;
}

}  // namespace

ListenerDelivery::ListenerDelivery(std::function<void()> wake)
    : wakeWindow(std::move(wake)),
      roomEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      leftEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

ListenerDelivery::~ListenerDelivery() {
    for (const Waiting& waiting : handOff) DestroySharePacket(waiting.packet);
}

uint64_t ListenerDelivery::KeyOf(const SharePacket* packet, bool* isSession, uint32_t* messageID,
                                 bool* hasMessageID) {
    *isSession = false;
    *hasMessageID = false;
    if (packet->data == nullptr || packet->dataSize < kPacketHeaderSize) return 0;
    SerializeStream stream = SerializeStream::Borrow(packet->data, packet->dataSize);
    int32_t destID = 0;
    int32_t groupID = 0;
    if (!ReadPacketHeader(stream, &destID, &groupID)) return 0;
    if (destID == kChannelDestID) return 0;
    *isSession = true;
    int32_t id = 0;
    *hasMessageID = PeekMessageID(stream, &id);
    *messageID = static_cast<uint32_t>(id);
    return (uint64_t(static_cast<uint32_t>(groupID)) << 32) | static_cast<uint32_t>(destID);
}

void ListenerDelivery::Sweep(TrelmChannel channel) {
    bool any = false;
    {
        Guard guard(lock);
        // No session exists yet: every packet goes to the window thread.
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            Classify(packet);
            any = true;
        }
    }
    if (any) wakeWindow();
}

void ListenerDelivery::TakeArrivals(TrelmChannel channel, const ChannelThread& listener) {
    while (!listener.StopRequested()) {
        WaitForRoom(listener);
        SharePacket* packet = nullptr;
        PacketReceiver* receiver = nullptr;
        {
            // Taken under the lock: the sweep at the switch is the one other taker.
            Guard guard(lock);
            packet = ChannelGetRecvPacket(channel);
            if (packet == nullptr) return;
            receiver = Classify(packet);
        }
        if (receiver != nullptr)
            Deliver(receiver, packet);
        else if (packet != nullptr)
            wakeWindow();
    }
}

PacketReceiver* ListenerDelivery::Classify(SharePacket*& packet) {
    if (closed) {
        DestroySharePacket(packet);
        packet = nullptr;
        return nullptr;
    }
    bool isSession = false;
    bool hasMessageID = false;
    uint32_t messageID = 0;
    const uint64_t key = KeyOf(packet, &isSession, &messageID, &hasMessageID);
    const char* sender = SharePacketGetSender(packet);
    const auto session = isSession && hasMessageID ? sessions.find(key) : sessions.end();
    // The sender is checked as the window thread's dispatch checks it:
    // against the one that the session's handshake came from.
    if (session != sessions.end() && (fences.empty() || fences.count(sender) == 0) &&
        session->second.filter(messageID) &&
        std::strcmp(sender, session->second.sender.c_str()) == 0 &&
        SharePacketGetSenderProcessId(packet) == session->second.senderPid) {
        inside = session->second.receiver;
        releaseInside = false;
        return session->second.receiver;
    }
    const size_t bytes = CountedBytes(packet);
    handOff.push_back(Waiting{packet, bytes});
    handOffBytes += bytes;
    ++fences[sender];
    return nullptr;
}

void ListenerDelivery::Deliver(PacketReceiver* receiver, SharePacket* packet) {
    SerializeStream stream = SerializeStream::Borrow(packet->data, packet->dataSize);
    ReadPacketHeader(stream, nullptr, nullptr);
    receiver->OnListenerPacket(stream, packet);
    DestroySharePacket(packet);
    bool wake = false;
    {
        Guard guard(lock);
        inside = nullptr;
        if (releaseInside) {
            releases.push_back(receiver);
            releaseInside = false;
            wake = true;
        }
        if (closed) SetEvent(leftEvent.Get());
    }
    if (wake) wakeWindow();
}

void ListenerDelivery::WaitForRoom(const ChannelThread& listener) {
    for (;;) {
        {
            Guard guard(lock);
            if (closed || handOff.empty()) {
                stalled = false;
                return;
            }
            if (stalled ? handOffBytes <= kHandOffBytes / 2 : handOffBytes < kHandOffBytes) {
                stalled = false;
                return;
            }
            stalled = true;
        }
        if (listener.StopRequested()) return;
        WaitForSingleObject(roomEvent.Get(), kStallPollMs);
    }
}

void ListenerDelivery::RunReleases() {
    for (;;) {
        PacketReceiver* receiver = nullptr;
        {
            Guard guard(lock);
            if (releases.empty()) return;
            receiver = releases.front();
            releases.erase(releases.begin());
        }
        // It may free itself now: Holds no longer names it.
        receiver->OnListenerReleased();
    }
}

SharePacket* ListenerDelivery::TakeForWindow() {
    RunReleases();
    Guard guard(lock);
    if (handOff.empty()) return nullptr;
    const Waiting waiting = handOff.front();
    handOff.pop_front();
    handOffBytes -= waiting.bytes;
    if (stalled && handOffBytes <= kHandOffBytes / 2) SetEvent(roomEvent.Get());
    return waiting.packet;
}

void ListenerDelivery::DoneOnWindow(const SharePacket* packet) {
    const std::string sender = SharePacketGetSender(packet);
    Guard guard(lock);
    const auto fence = fences.find(sender);
    if (fence != fences.end() && --fence->second == 0) fences.erase(fence);
}

void ListenerDelivery::Admit(uint32_t groupID, uint32_t id, PacketReceiver* receiver,
                             MessageFilter filter, const SharePacket* handshake) {
    if (receiver == nullptr || filter == nullptr || handshake == nullptr) return;
    const uint64_t key = (uint64_t(groupID) << 32) | id;
    Guard guard(lock);
    if (closed) return;
    sessions[key] = Session{receiver, filter, SharePacketGetSender(handshake),
                            SharePacketGetSenderProcessId(handshake)};
}

bool ListenerDelivery::Withdraw(const PacketReceiver* receiver, bool release) {
    Guard guard(lock);
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.receiver == receiver)
            it = sessions.erase(it);
        else
            ++it;
    }
    if (!release) return false;
    if (inside == receiver) {
        releaseInside = true;
        return true;
    }
    return std::find(releases.begin(), releases.end(), receiver) != releases.end();
}

bool ListenerDelivery::Holds(const PacketReceiver* receiver) const {
    Guard guard(lock);
    if (inside == receiver && releaseInside) return true;
    return std::find(releases.begin(), releases.end(), receiver) != releases.end();
}

void ListenerDelivery::Close() {
    bool running = false;
    {
        Guard guard(lock);
        if (closed) return;
        closed = true;
        sessions.clear();
        running = inside != nullptr;
        SetEvent(roomEvent.Get());
    }
    if (running) WaitForSingleObject(leftEvent.Get(), INFINITE);
    RunReleases();
}

}  // namespace wl
