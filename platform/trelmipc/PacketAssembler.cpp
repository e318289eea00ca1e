/*
 * Rebuilds packets from the record fragments of a ring, one packet at a time, in a pool block that
 * grows as fragments arrive. Begin checks a record's header and returns where its payload goes;
 * once the bytes are there, Finish counts them and, after the last fragment, hands over the
 * packet. A null from Begin means the record was refused, and Finish then returns no packet. While
 * a packet is in progress, received_ stays at or below total_.
 */
#include "PacketAssembler.h"

#include <cstring>

#include "PacketPool.h"

namespace trelm {

PacketAssembler::~PacketAssembler() { PacketPool::Discard(current_); }

size_t PacketAssembler::HeldBytes() const { return PacketPool::BlockBytes(current_); }

// Leaves total_ and received_ stale, so they mean something only while current_ is set.
void PacketAssembler::DropCurrent() {
    if (current_ == nullptr) return;
    PacketPool::Discard(current_);
    current_ = nullptr;
    capacity_ = 0;
    ++dropped_;
}

uint32_t PacketAssembler::GrownCapacity(uint32_t needed) const {
    // Dividing total_ avoids overflow in the multiplication. With total_ 100000, a capacity of
    // 8000 grows to 32000, then to 100000; if 40000 bytes are needed at 8000, the result is 40000.
    uint32_t grown = capacity_ > total_ / 4 ? total_ : capacity_ * 4;
    return grown < needed ? needed : grown;
}

// Predicts the extra bytes Begin would request for this record, so its sizing must match Begin's.
// A first fragment counts its whole new block, without deducting the one Begin discards.
uint32_t PacketAssembler::GrowthFor(const RecordHeader& header) const {
    if ((header.flags & kFlagFirst) != 0) {
        if (header.total > TRELM_MAX_PACKET || header.length > header.total) return 0;
        const uint32_t start = header.total < kFirstBlock ? header.total : kFirstBlock;
        return start < header.length ? header.length : start;
    }
    if (current_ == nullptr || header.length > total_ - received_) return 0;
    const uint32_t needed = received_ + header.length;
    return needed <= capacity_ ? 0 : GrownCapacity(needed) - capacity_;
}

bool PacketAssembler::Reserve(uint32_t needed) {
    if (needed <= capacity_) return true;
    const uint32_t grown = GrownCapacity(needed);
    SharePacket* bigger = PacketPool::Allocate(grown);
    if (bigger == nullptr) {
        DropCurrent();
        return false;
    }
    if (received_ != 0) std::memcpy(bigger->data, current_->data, received_);
    // Outgrown blocks go back to the heap: kept, they would crowd the pool's
    // budget with sizes that only large packets pass through.
    PacketPool::Discard(current_);
    current_ = bigger;
    capacity_ = PacketPool::Capacity(bigger);
    return true;
}

void* PacketAssembler::Begin(const RecordHeader& header) {
    // Forgets a record begun but never finished; received_ has not moved, so the next fragment
    // overwrites its bytes.
    pending_ = false;
    const uint32_t kind = header.flags & kKindMask;
    const bool first = (header.flags & kFlagFirst) != 0;
    const bool last = (header.flags & kFlagLast) != 0;
    if ((header.flags & ~uint32_t(kKnownFlags)) != 0 || kind > kKindResponse) {
        DropCurrent();
        ++dropped_;
        return nullptr;
    }
    if (first) {
        // A new packet while one is in progress: the writer gave up on the
        // old one (a send that timed out half-way).
        DropCurrent();
        if (header.total > TRELM_MAX_PACKET || header.length > header.total ||
            (last && header.length != header.total)) {
            ++dropped_;
            return nullptr;
        }
        const uint32_t start = header.total < kFirstBlock ? header.total : kFirstBlock;
        // Sized by what has arrived, not by the announced total, so a large total alone claims no
        // large block.
        current_ = PacketPool::Allocate(start < header.length ? header.length : start);
        if (current_ == nullptr) {
            ++dropped_;
            return nullptr;
        }
        capacity_ = PacketPool::Capacity(current_);
        kind_ = kind;
        serial_ = header.serial;
        total_ = header.total;
        received_ = 0;
    } else {
        if (current_ == nullptr) {
            ++dropped_;
            return nullptr;
        }
        const uint32_t room = total_ - received_;
        // Comparing with the room left also keeps the sum passed to Reserve from overflowing.
        if (kind != kind_ || header.serial != serial_ || header.length > room ||
            (last && header.length != room)) {
            DropCurrent();
            ++dropped_;
            return nullptr;
        }
        if (!Reserve(received_ + header.length)) {
            ++dropped_;
            return nullptr;
        }
    }
    pending_ = true;
    pendingLength_ = header.length;
    pendingLast_ = last;
    return static_cast<unsigned char*>(current_->data) + received_;
}

PacketAssembler::Packet PacketAssembler::Finish() {
    Packet done = {nullptr, 0};
    if (!pending_) return done;
    pending_ = false;
    received_ += pendingLength_;
    if (!pendingLast_) return done;
    current_->requestKind = kind_ == kKindSync ? TRELM_REQUEST_SYNC : TRELM_REQUEST_ONEWAY;
    current_->serial = serial_;
    current_->dataSize = static_cast<int32_t>(total_);
    done.packet = current_;
    done.kind = kind_;
    // The block now belongs to the caller; clearing the pointer keeps the destructor and the next
    // Begin from discarding it.
    current_ = nullptr;
    capacity_ = 0;
    return done;
}

}  // namespace trelm
