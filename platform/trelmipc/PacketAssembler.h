// Rebuilds packets from the records of one ring, fragments included.
// Portable; used by one reading thread at a time.
//
// Record headers come from the other process: a record that does not fit the
// packet in progress, or a packet larger than TRELM_MAX_PACKET, is dropped
// and counted, and so is the packet it belonged to.
#pragma once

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

    PacketAssembler() = default;
    ~PacketAssembler();
    PacketAssembler(const PacketAssembler&) = delete;
    PacketAssembler& operator=(const PacketAssembler&) = delete;

    // Where the payload of the record `header` goes (header->length bytes),
    // or null if the record is dropped.
    void* Begin(const RecordHeader& header);
    // After the payload has been copied: the packet if this record ended one.
    Packet Finish();

    // A packet is half-way through; its remaining fragments must be read
    // even when the receiver's queue is full.
    bool Busy() const { return current_ != nullptr; }
    uint32_t Dropped() const { return dropped_; }

private:
    void DropCurrent();

    SharePacket* current_ = nullptr;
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
