// Layout of a packet ring: one writer process, one reader process, a mapping
// created by the reader. Portable.
//
// The mapping holds a control block and, at kRingDataOffset, the data area:
// a power-of-two byte ring of records. Positions are free-running 32-bit byte
// counts; the writer owns `tail`, the reader `head`, and each side keeps its
// own authoritative copy, so the shared words are only ever read as untrusted
// hints. A record is a 16-byte header followed by its payload, padded to 16
// bytes; headers never wrap, payloads may.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trelm {

const uint32_t kRingMagic = 0x47525254;  // "TRRG"
const uint32_t kRingVersion = 1;
const uint32_t kRingDataOffset = 4096;
const uint32_t kRingDataSize = 1u << 20;
const uint32_t kRecordAlign = 16;
// Largest payload in one record; longer packets travel as fragments, so that
// several are in flight and a packet may be larger than the ring.
const uint32_t kMaxFragment = kRingDataSize / 4 - 16;

enum RecordFlags : uint32_t {
    kKindMask = 0x3,
    kKindOneWay = 0,
    kKindSync = 1,
    kKindResponse = 2,
    kFlagFirst = 0x100,  // starts a packet; `total` is its size
    kFlagLast = 0x200,   // ends a packet
    kKnownFlags = kKindMask | kFlagFirst | kFlagLast,
};

struct RecordHeader {
    uint32_t length;  // payload bytes in this record
    uint32_t flags;   // RecordFlags
    int32_t serial;   // of a synchronous request, or of the request a response answers
    uint32_t total;   // size of the whole packet
};
static_assert(sizeof(RecordHeader) == 16, "RecordHeader layout");

// Bytes a record of `length` payload bytes occupies; `length` must not
// exceed the ring size.
inline uint32_t RecordSpan(uint32_t length) {
    return uint32_t(sizeof(RecordHeader)) + ((length + kRecordAlign - 1) & ~(kRecordAlign - 1));
}

// Each cache line has one writing side, except the two waiting words, which
// the sleeper sets and the waker clears.
struct RingControl {
    uint32_t magic;
    uint32_t version;
    uint32_t dataSize;
    uint32_t reserved0[13];
    std::atomic<uint32_t> tail;  // written by the writer
    uint32_t pad1[15];
    std::atomic<uint32_t> head;  // written by the reader
    uint32_t pad2[15];
    // Bit k: the reader's wait slot k sleeps on its wake event k.
    std::atomic<uint32_t> readerWaiting;
    uint32_t pad3[15];
    // Non-zero: the writer sleeps on the ring's space event.
    std::atomic<uint32_t> writerWaiting;
    uint32_t pad4[15];
};
static_assert(sizeof(RingControl) <= kRingDataOffset, "RingControl fits its page");
// Mapped by a reader and a writer of either width: the same offsets in both.
static_assert(sizeof(std::atomic<uint32_t>) == 4 && offsetof(RingControl, tail) == 64 &&
                  offsetof(RingControl, head) == 128 &&
                  offsetof(RingControl, readerWaiting) == 192 &&
                  offsetof(RingControl, writerWaiting) == 256 && sizeof(RingControl) == 320,
              "RingControl layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");

}  // namespace trelm
