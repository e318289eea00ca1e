// Storage for stream content. Large blocks are kept for reuse, a bounded
// number of bytes in all: freshly mapped memory costs a page fault per page
// (under Wine also a mapping per block), which for a large message costs more
// than writing it. Portable and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wl {

class BufferCache {
public:
    // Blocks below this size come from the heap as they are asked for.
    static constexpr size_t kMinKept = 64 * 1024;
    // At most this many bytes, in at most kMaxBlocks blocks, wait for reuse.
    static constexpr size_t kBudget = 32 * 1024 * 1024;
    static constexpr size_t kMaxBlocks = 8;

    // A block of at least `size` bytes (size > 0); its actual size goes to
    // *blockSize. Null when memory is short.
    static uint8_t* Take(size_t size, size_t* blockSize);
    // Returns a block from Take, with the size Take reported. Null is ignored.
    static void Give(uint8_t* block, size_t blockSize);
    // Bytes waiting for reuse now.
    static size_t KeptBytes();
};

}  // namespace wl
