/*
 * Takes records out of the shared byte ring. Peek validates the next header and remembers its
 * span, CopyPayload and Consume act on that remembered record, and Publish gives the space back to
 * the writer. Positions run freely and are masked only to index the data, so unsigned differences
 * stay right across the 32-bit wrap.
 */
#include "RingReader.h"

#include <atomic>
#include <cstring>

namespace trelm {

RingReader::RingReader(RingControl* control, unsigned char* data, uint32_t dataSize)
    : control_(control), data_(data), size_(dataSize) {}

RingReader::Status RingReader::Peek(RecordHeader* header) {
    for (;;) {
        uint32_t available = cachedTail_ - head_;
        if (available == 0) {
            const uint32_t tail = control_->tail.load(std::memory_order_seq_cst);
            available = tail - head_;
            // More unread bytes than the ring holds, or a tail off the 16-byte grid, is
            // impossible. cachedTail_ stays unchanged, so a later Peek loads and checks the tail
            // again.
            if (available > size_ || (available & (kRecordAlign - 1)) != 0) return Status::kBroken;
            cachedTail_ = tail;
            if (available == 0) return Status::kEmpty;
        }
        // One copy of the header; the checks below and every later use see
        // only this copy, whatever the writer does to the ring meanwhile.
        const std::atomic<uint32_t>* words =
            reinterpret_cast<const std::atomic<uint32_t>*>(data_ + (head_ & (size_ - 1)));
        RecordHeader copy;
        copy.length = words[0].load(std::memory_order_relaxed);
        copy.flags = words[1].load(std::memory_order_relaxed);
        copy.serial = static_cast<int32_t>(words[2].load(std::memory_order_relaxed));
        copy.total = words[3].load(std::memory_order_relaxed);
        // The length is bounded first so that RecordSpan cannot overflow. A length of 20 spans 16
        // + 32 = 48 bytes and passes only if 48 are available.
        if (copy.length <= size_ - sizeof(RecordHeader) && RecordSpan(copy.length) <= available) {
            peekedSpan_ = RecordSpan(copy.length);
            peekedLength_ = copy.length;
            *header = copy;
            return Status::kRecord;
        }
        ++badRecords_;
        // With head_ at the cached tail, the next turn finds nothing available and loads the tail
        // afresh.
        head_ = cachedTail_;
        Publish();
    }
}

void RingReader::CopyPayload(void* dest) const {
    const uint32_t mask = size_ - 1;
    const uint32_t start = (head_ + uint32_t(sizeof(RecordHeader))) & mask;
    // Bytes before the ring's end; the rest continues at offset 0. In a 1048576-byte ring with
    // start at 1048560, a 40-byte payload is copied as 16 + 24.
    const uint32_t first = peekedLength_ < size_ - start ? peekedLength_ : size_ - start;
    if (first != 0) std::memcpy(dest, data_ + start, first);
    if (peekedLength_ > first)
        std::memcpy(static_cast<unsigned char*>(dest) + first, data_, peekedLength_ - first);
}

void RingReader::Consume() {
    head_ += peekedSpan_;
    // A second Consume without a new Peek then moves nothing.
    peekedSpan_ = 0;
    peekedLength_ = 0;
}

void RingReader::Publish() {
    if (publishedHead_ == head_) return;
    publishedHead_ = head_;
    control_->head.store(head_, std::memory_order_seq_cst);
}

bool RingReader::HasData() const {
    return control_->tail.load(std::memory_order_seq_cst) != head_;
}

bool RingReader::TakeWriterWaiting() {
    // Loading first means the shared line is written only when a mark is set.
    if (control_->writerWaiting.load(std::memory_order_seq_cst) == 0) return false;
    return control_->writerWaiting.exchange(0, std::memory_order_seq_cst) != 0;
}

void RingReader::SetReaderWaiting(uint32_t bit) {
    control_->readerWaiting.fetch_or(bit, std::memory_order_seq_cst);
}

void RingReader::ClearReaderWaiting(uint32_t bit) {
    control_->readerWaiting.fetch_and(~bit, std::memory_order_seq_cst);
}

}  // namespace trelm
