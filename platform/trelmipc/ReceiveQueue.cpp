/*
 * Keeps waiting packets and byte counts in a table of slots, and chains the slots that have
 * packets into a round by index, since the table may move its entries when it grows. Push and
 * positive bookings find or add a tree's slot; Pop serves the round's head. Packets and bytes are
 * tracked apart, so a slot becomes free only once both are gone, which ReleaseIfIdle checks after
 * each removal.
 */
#include "ReceiveQueue.h"

#include "PacketPool.h"

namespace trelm {
namespace {

// Room for as many trees as a channel has links for without growing (64
// peers of 4 links each): most channels never allocate after creation.
const size_t kReserved = 64;

}  // namespace

ReceiveQueue::ReceiveQueue() {
    entries_.reserve(kReserved);
    free_.reserve(kReserved);
}

uint32_t ReceiveQueue::Find(uint32_t tree, Hint* hint) const {
    // A stale hint may lie past the table or name a slot since freed or given to another tree; the
    // checks on range, use and tree turn that into a scan.
    if (*hint < entries_.size()) {
        const Entry& guess = entries_[*hint];
        if (guess.used && guess.tree == tree) return *hint;
    }
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].used && entries_[i].tree == tree) {
            *hint = i;
            return i;
        }
    }
    return kNone;
}

uint32_t ReceiveQueue::FindOrAdd(uint32_t tree, Hint* hint) {
    uint32_t index = Find(tree, hint);
    if (index != kNone) return index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        // Grows only to the most trees that hold bytes at once.
        index = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
        // Leaves room for every index at once, so the push_back in ReleaseIfIdle does not
        // allocate.
        free_.reserve(entries_.capacity());
    }
    Entry& entry = entries_[index];
    entry.tree = tree;
    entry.used = true;
    entry.bytes = 0;
    entry.nextTurn = kNone;
    *hint = index;
    return index;
}

size_t ReceiveQueue::HeldBy(uint32_t tree, Hint* hint) const {
    const uint32_t index = Find(tree, hint);
    return index == kNone ? 0 : entries_[index].bytes;
}

void ReceiveQueue::Push(uint32_t tree, Hint* hint, SharePacket* packet) {
    const uint32_t index = FindOrAdd(tree, hint);
    Entry& entry = entries_[index];
    const bool waiting = !entry.packets.Empty();
    entry.packets.Push(packet);
    if (waiting) return;  // already in the round
    if (last_ == kNone)
        first_ = index;
    else
        entries_[last_].nextTurn = index;
    last_ = index;
}

void ReceiveQueue::Book(uint32_t tree, Hint* hint, int64_t bytes) {
    if (bytes > 0) {
        entries_[FindOrAdd(tree, hint)].bytes += size_t(bytes);
        held_ += size_t(bytes);
        return;
    }
    if (bytes == 0) return;
    const size_t back = size_t(-bytes);
    const uint32_t index = Find(tree, hint);
    if (index == kNone) {
        held_ -= back < held_ ? back : held_;
        return;
    }
    GiveBack(index, back);
}

void ReceiveQueue::GiveBack(uint32_t index, size_t bytes) {
    Entry& entry = entries_[index];
    // Both subtractions stop at zero, as an unsigned count would wrap: giving back 150 of 100
    // leaves 0.
    held_ -= bytes < held_ ? bytes : held_;
    entry.bytes -= bytes < entry.bytes ? bytes : entry.bytes;
    ReleaseIfIdle(index);
}

SharePacket* ReceiveQueue::Pop() {
    const uint32_t index = first_;
    if (index == kNone) return nullptr;
    Entry& entry = entries_[index];
    SharePacket* packet = entry.packets.Pop();
    // A slot alone in the round with packets left stays its head. With A holding three packets and
    // B one, the order is A, B, A, A.
    if (entry.packets.Empty() || index != last_) {
        // Out of the round's head: gone when it has nothing left, else to its end.
        first_ = entry.nextTurn;
        entry.nextTurn = kNone;
        if (first_ == kNone) {
            last_ = kNone;
        } else if (!entry.packets.Empty()) {
            entries_[last_].nextTurn = index;
            last_ = index;
        }
    }
    GiveBack(index, PacketPool::BlockBytes(packet));
    return packet;
}

void ReceiveQueue::MoveTo(PacketQueue& out) {
    while (SharePacket* packet = Pop()) out.Push(packet);
    // What is still booked here belongs to no queued packet; zeroing it lets the slot be freed.
    // Slots that Pop already released are skipped, so none enters the free list twice.
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].used) continue;
        entries_[i].bytes = 0;
        ReleaseIfIdle(i);
    }
    held_ = 0;
}

void ReceiveQueue::ReleaseIfIdle(uint32_t index) {
    Entry& entry = entries_[index];
    if (entry.bytes != 0 || !entry.packets.Empty()) return;
    entry.used = false;
    free_.push_back(index);
}

}  // namespace trelm
