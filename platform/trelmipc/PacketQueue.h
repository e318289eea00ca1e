// Received packets waiting to be taken, oldest first, linked through the
// library's part of each SharePacket: queuing allocates nothing. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstring>

#include "PacketPool.h"

namespace trelm {

class PacketQueue {
public:
    PacketQueue() = default;
    ~PacketQueue() { Clear(); }
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    // Takes `other`'s packets; for a table of queues that grows.
    PacketQueue(PacketQueue&& other) noexcept : head_(other.head_), tail_(other.tail_) {
        other.head_ = nullptr;
        other.tail_ = nullptr;
    }
    PacketQueue& operator=(PacketQueue&&) = delete;

    bool Empty() const { return head_ == nullptr; }

    void Push(SharePacket* packet) {
        SetNext(packet, nullptr);
        if (tail_ != nullptr)
            SetNext(tail_, packet);
        else
            head_ = packet;
        tail_ = packet;
    }

    SharePacket* Pop() {
        SharePacket* packet = head_;
        if (packet == nullptr) return nullptr;
        head_ = Next(packet);
        if (head_ == nullptr) tail_ = nullptr;
        return packet;
    }

    // Moves every packet to `other`, leaving this queue empty.
    void MoveTo(PacketQueue& other) {
        while (SharePacket* packet = Pop()) other.Push(packet);
    }

    void Clear() {
        while (SharePacket* packet = Pop()) PacketPool::Free(packet);
    }

private:
    static SharePacket* Next(SharePacket* packet) {
        SharePacket* next;
        memcpy(&next, packet->internal + PacketPool::kLinkOffset, sizeof(next));
        return next;
    }
    static void SetNext(SharePacket* packet, SharePacket* next) {
        memcpy(packet->internal + PacketPool::kLinkOffset, &next, sizeof(next));
    }

    SharePacket* head_ = nullptr;
    SharePacket* tail_ = nullptr;
};

}  // namespace trelm
