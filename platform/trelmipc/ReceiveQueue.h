// A channel's received packets waiting to be taken, one queue per sending
// process tree, and the heap bytes each tree holds (its queued packets and
// the one in assembly on each of its links): what the receive limits weigh.
//
// Packets are taken from the trees in turn, each tree's oldest first: a
// packet of a tree that had none waiting is taken after at most one packet
// of every other tree with packets waiting, whatever backlog they hold, and
// each tree's (so each sender's) order is kept. Every call is O(1) when the
// caller's hint is right (it is once the tree has been found): no scan of
// the trees per packet. Queuing allocates nothing once the table has grown
// to the most trees that held bytes at once. Not thread-safe; portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PacketQueue.h"

namespace trelm {

class ReceiveQueue {
public:
    // Where a tree's entry was last found, kept by the caller (one per link):
    // a lookup that finds it there skips the search. Any value is safe.
    using Hint = uint32_t;

    ReceiveQueue();
    ReceiveQueue(const ReceiveQueue&) = delete;
    ReceiveQueue& operator=(const ReceiveQueue&) = delete;

    bool Empty() const { return first_ == kNone; }
    // Bytes booked, in all and to `tree`.
    size_t Held() const { return held_; }
    size_t HeldBy(uint32_t tree, Hint* hint) const;

    // Queues `packet` as `tree`'s newest. Its bytes are booked apart (Book),
    // with whatever else the caller's batch took or gave back.
    void Push(uint32_t tree, Hint* hint, SharePacket* packet);
    // Books `bytes` to `tree`; negative gives back, at most what it holds.
    void Book(uint32_t tree, Hint* hint, int64_t bytes);
    // The oldest packet of the tree whose turn it is, its block given back
    // to its tree; null when none waits.
    SharePacket* Pop();
    // Moves every packet to `out`, in the order Pop would take them, and
    // forgets every booking.
    void MoveTo(PacketQueue& out);

private:
    static const uint32_t kNone = 0xFFFFFFFFu;

    struct Entry {
        uint32_t tree = 0;
        bool used = false;
        size_t bytes = 0;
        PacketQueue packets;
        uint32_t nextTurn = kNone;  // the entry after this one in the round
    };

    uint32_t Find(uint32_t tree, Hint* hint) const;
    uint32_t FindOrAdd(uint32_t tree, Hint* hint);
    void GiveBack(uint32_t index, size_t bytes);
    // An entry that holds nothing goes back to the free ones.
    void ReleaseIfIdle(uint32_t index);

    std::vector<Entry> entries_;
    std::vector<uint32_t> free_;
    // The round: entries with packets waiting, the next to serve first. An
    // entry whose queue was empty joins at its end.
    uint32_t first_ = kNone;
    uint32_t last_ = kNone;
    size_t held_ = 0;
};

}  // namespace trelm
