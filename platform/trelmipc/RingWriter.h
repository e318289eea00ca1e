// The writing side of a packet ring (see RingLayout.h). Portable; not
// thread-safe: one thread writes at a time.
#pragma once

#include <cstdint>

#include "RingLayout.h"

namespace trelm {

class RingWriter {
public:
    enum class Result { kWritten, kFull, kCorrupt };

    RingWriter() = default;
    // `control` and `data` lie in memory the reader can change at any time;
    // `dataSize` is a power of two known from this side's own mapping.
    RingWriter(RingControl* control, unsigned char* data, uint32_t dataSize);

    // Appends one record and publishes it. kFull if it does not fit now;
    // kCorrupt if the reader's head is impossible.
    Result Write(const RecordHeader& header, const void* payload);

    // Whether a record of `length` payload bytes fits now (reads the head afresh).
    Result CheckSpace(uint32_t length);

    // Reader wait slots to wake after a write: clears and returns them.
    uint32_t TakeReaderWaiters();

    // The writer's sleep protocol for a full ring: mark, re-check, sleep.
    void SetWriterWaiting(bool waiting);

    // Head as last read from the reader; grows while the reader makes progress.
    uint32_t KnownHead() const { return cachedHead_; }

private:
    RingControl* control_ = nullptr;
    unsigned char* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t tail_ = 0;
    uint32_t cachedHead_ = 0;
};

}  // namespace trelm
