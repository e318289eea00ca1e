// The reading side of a packet ring (see RingLayout.h). Portable; not
// thread-safe: one thread reads at a time.
//
// Everything in the ring is written by the other process: the tail and each
// record header are read once into locals and checked before use, payload
// bytes are only ever copied out.
#pragma once

#include <cstdint>

#include "RingLayout.h"

namespace trelm {

class RingReader {
public:
    enum class Status {
        kRecord,  // a complete record is next; its header is in *header
        kEmpty,
        kBroken,  // the writer's tail is impossible: nothing more can be trusted
    };

    RingReader() = default;
    RingReader(RingControl* control, unsigned char* data, uint32_t dataSize);

    // Looks at the next record. A header whose length cannot be right is
    // dropped with every byte published so far (there is no way to find the
    // record after it) and counted in BadRecords().
    Status Peek(RecordHeader* header);
    // Copies the peeked record's payload (header->length bytes) to `dest`.
    void CopyPayload(void* dest) const;
    // Moves past the peeked record. Its bytes go back to the writer at the
    // next Publish().
    void Consume();
    // Tells the writer how far this side has read: once per batch rather
    // than per record, so that the two sides do not trade the line for
    // every packet.
    void Publish();
    // Bytes consumed since the last Publish().
    uint32_t Unpublished() const { return head_ - publishedHead_; }

    // Whether the writer has published anything unread (reads the tail afresh).
    bool HasData() const;

    // The writer sleeps for space: clears the mark and returns whether it was set.
    bool TakeWriterWaiting();
    // Marks (or clears) wait slot `bit` as asleep on its wake event.
    void SetReaderWaiting(uint32_t bit);
    void ClearReaderWaiting(uint32_t bit);

    uint32_t BadRecords() const { return badRecords_; }

private:
    RingControl* control_ = nullptr;
    unsigned char* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t head_ = 0;
    uint32_t publishedHead_ = 0;
    uint32_t cachedTail_ = 0;
    uint32_t peekedSpan_ = 0;
    uint32_t peekedLength_ = 0;
    uint32_t badRecords_ = 0;
};

}  // namespace trelm
