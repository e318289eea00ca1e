/*
 * Appends records to the shared ring. Write asks CheckSpace for room, copies the header and
 * payload, and stores the new tail last, so a reader that sees the tail also sees the bytes below
 * it. The caller then uses TakeReaderWaiters to learn which slots to wake.
 */
#include "RingWriter.h"

#include <cstring>

namespace trelm {

RingWriter::RingWriter(RingControl* control, unsigned char* data, uint32_t dataSize)
    : control_(control), data_(data), size_(dataSize) {}

RingWriter::Result RingWriter::CheckSpace(uint32_t length) {
    if (length > size_ - sizeof(RecordHeader)) return Result::kCorrupt;
    const uint32_t span = RecordSpan(length);
    // The last known head is tried first, and the reader's line is loaded only when that shows too
    // little room. As the head advances, an old copy understates the space.
    if (size_ - (tail_ - cachedHead_) >= span) return Result::kWritten;
    const uint32_t head = control_->head.load(std::memory_order_seq_cst);
    const uint32_t used = tail_ - head;
    if (used > size_ || (head & (kRecordAlign - 1)) != 0) return Result::kCorrupt;
    cachedHead_ = head;
    // With 1048560 of 1048576 bytes used, 16 are free: only a record without payload fits.
    return size_ - used >= span ? Result::kWritten : Result::kFull;
}

RingWriter::Result RingWriter::Write(const RecordHeader& header, const void* payload) {
    Result space = CheckSpace(header.length);
    if (space != Result::kWritten) return space;
    const uint32_t mask = size_ - 1;
    const uint32_t offset = tail_ & mask;
    // The tail moves in multiples of 16, so these 16 bytes cannot cross the ring's end.
    std::memcpy(data_ + offset, &header, sizeof(header));
    const uint32_t start = (offset + uint32_t(sizeof(header))) & mask;
    const uint32_t first = header.length < size_ - start ? header.length : size_ - start;
    if (first != 0) std::memcpy(data_ + start, payload, first);
    if (header.length > first)
        std::memcpy(data_, static_cast<const unsigned char*>(payload) + first, header.length - first);
    tail_ += RecordSpan(header.length);
    control_->tail.store(tail_, std::memory_order_seq_cst);
    return Result::kWritten;
}

uint32_t RingWriter::TakeReaderWaiters() {
    // The seq_cst store of the tail above and this load pair with the
    // reader's mark-then-recheck, so a sleeping reader is never missed.
    if (control_->readerWaiting.load(std::memory_order_seq_cst) == 0) return 0;
    // Bits set after this exchange stay for the next call.
    return control_->readerWaiting.exchange(0, std::memory_order_seq_cst);
}

void RingWriter::SetWriterWaiting(bool waiting) {
    control_->writerWaiting.store(waiting ? 1u : 0u, std::memory_order_seq_cst);
}

}  // namespace trelm
