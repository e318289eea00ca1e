#include "PacketAssembler.h"

#include "PacketPool.h"

namespace trelm {

PacketAssembler::~PacketAssembler() { PacketPool::Free(current_); }

void PacketAssembler::DropCurrent() {
    if (current_ == nullptr) return;
    PacketPool::Free(current_);
    current_ = nullptr;
    ++dropped_;
}

void* PacketAssembler::Begin(const RecordHeader& header) {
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
        current_ = PacketPool::Allocate(header.total);
        if (current_ == nullptr) {
            ++dropped_;
            return nullptr;
        }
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
        if (kind != kind_ || header.serial != serial_ || header.length > room ||
            (last && header.length != room)) {
            DropCurrent();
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
    done.packet = current_;
    done.kind = kind_;
    current_ = nullptr;
    return done;
}

}  // namespace trelm
