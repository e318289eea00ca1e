// Rebuilds packets from the records of one ring, fragments included.
// Portable; used by one reading thread at a time.
//
// Record headers come from the other process: a record that does not fit the
// packet in progress, or a packet larger than TRELM_MAX_PACKET, is dropped
// and counted, and so is the packet it belonged to. The size a first
// fragment announces is not taken on trust: the packet's block grows as its
// fragments arrive (kFirstBlock, then four times as much each step), so a
// packet abandoned half-way holds about what was sent of it, never the
// size it announced; and the reader weighs each step against its limits
// before it reads the record (GrowthFor).
#pragma once

#include <cstddef>
#include <cstdint>

#include "RingLayout.h"
#include "TrelmIPC.h"

namespace trelm {

class PacketAssembler {
public:
    struct Packet {
        SharePacket* packet;  // null: nothing completed
        uint32_t kind;        // kKindOneWay, kKindSync or kKindResponse
    };

    // Data bytes a packet's block starts with; a packet up to this size is
    // received in the block it will be handed out in.
    static const uint32_t kFirstBlock = 1u << 20;

    PacketAssembler() = default;
    ~PacketAssembler();
    PacketAssembler(const PacketAssembler&) = delete;
    PacketAssembler& operator=(const PacketAssembler&) = delete;

    // Where the payload of the record `header` goes (header->length bytes),
    // or null if the record is dropped.
    void* Begin(const RecordHeader& header);
    // After the payload has been copied: the packet if this record ended one.
    Packet Finish();

    // Whether the record `header` would start a new packet: the reader's
    // receive limits apply there, while a packet in progress is always read
    // to its end.
    bool Starts(const RecordHeader& header) const { return (header.flags & kFlagFirst) != 0; }
    // A packet is half-way through; its remaining fragments must be read
    // even when the receiver's queue is full.
    bool Busy() const { return current_ != nullptr; }
    // Heap bytes of the packet in progress (PacketPool::BlockBytes).
    size_t HeldBytes() const;
    // Data bytes by which the record `header` would grow the packet's
    // block, or the size of the block it would start: what the reader's
    // limits weigh before the record is read. 0 for a record that Begin
    // would drop, or that fits the block.
    uint32_t GrowthFor(const RecordHeader& header) const;
    // Drops the packet in progress, if any.
    void Reset() { DropCurrent(); }
    uint32_t Dropped() const { return dropped_; }

private:
    void DropCurrent();
    // Room for `needed` data bytes in the packet in progress; false (and the
    // packet dropped) when memory is short.
    bool Reserve(uint32_t needed);
    // The capacity Reserve grows to for `needed` bytes.
    uint32_t GrownCapacity(uint32_t needed) const;

    SharePacket* current_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t kind_ = 0;
    int32_t serial_ = 0;
    uint32_t total_ = 0;
    uint32_t received_ = 0;
    uint32_t pendingLength_ = 0;
    bool pendingLast_ = false;
    bool pending_ = false;
    uint32_t dropped_ = 0;
};

}  // namespace trelm
