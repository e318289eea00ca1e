#include "serialize/BufferCache.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace wl {
namespace {

// Sizes of kept blocks are rounded up to a quarter of a power of two, so that
// a block serves later requests of about the same size.
size_t RoundUp(size_t size) {
    size_t step = BufferCache::kMinKept / 4;
    while (step <= SIZE_MAX / 16 && size > step * 8) step *= 2;
    const size_t rounded = (size + step - 1) / step * step;
    return rounded < size ? size : rounded;
}

struct Kept {
    uint8_t* block;
    size_t size;
};

// The most recently given blocks; the oldest make room for newer ones.
class Store {
public:
    constexpr Store() : kept_(), count_(0), bytes_(0), closed_(false) {}
    // A lock still held here belongs to a thread that process exit has
    // already ended: the blocks are then left to the exit.
    ~Store() {
        if (busy_.test_and_set(std::memory_order_acquire)) return;
        closed_ = true;
        for (size_t i = 0; i < count_; ++i) std::free(kept_[i].block);
        count_ = 0;
        bytes_ = 0;
        Unlock();
    }

    // Smallest kept block that fits without being more than twice the size.
    uint8_t* TakeFitting(size_t size, size_t* blockSize) {
        Lock();
        size_t best = count_;
        for (size_t i = 0; i < count_; ++i) {
            const size_t have = kept_[i].size;
            if (have >= size && have / 2 <= size && (best == count_ || have < kept_[best].size))
                best = i;
        }
        uint8_t* block = nullptr;
        if (best != count_) {
            block = kept_[best].block;
            *blockSize = kept_[best].size;
            bytes_ -= kept_[best].size;
            for (size_t i = best + 1; i < count_; ++i) kept_[i - 1] = kept_[i];
            --count_;
        }
        Unlock();
        return block;
    }

    // Keeps the block, freeing the oldest kept ones that no longer fit.
    void Keep(uint8_t* block, size_t size) {
        Kept evicted[BufferCache::kMaxBlocks + 1];
        size_t evictedCount = 0;
        Lock();
        if (closed_ || size > BufferCache::kBudget) {
            evicted[evictedCount++] = {block, size};
        } else {
            size_t drop = 0;
            while (drop < count_ &&
                   (count_ - drop >= BufferCache::kMaxBlocks || bytes_ + size > BufferCache::kBudget)) {
                evicted[evictedCount++] = kept_[drop];
                bytes_ -= kept_[drop].size;
                ++drop;
            }
            for (size_t i = drop; i < count_; ++i) kept_[i - drop] = kept_[i];
            count_ -= drop;
            kept_[count_++] = {block, size};
            bytes_ += size;
        }
        Unlock();
        for (size_t i = 0; i < evictedCount; ++i) std::free(evicted[i].block);
    }

    size_t Bytes() {
        Lock();
        const size_t bytes = bytes_;
        Unlock();
        return bytes;
    }

private:
    void Lock() {
        while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void Unlock() { busy_.clear(std::memory_order_release); }

    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    Kept kept_[BufferCache::kMaxBlocks];
    size_t count_;
    size_t bytes_;
    bool closed_;
};

// Constant-initialized, so it exists before any stream; its destructor frees
// what is kept when the module unloads, and later blocks go to the heap.
Store store;

}  // namespace

uint8_t* BufferCache::Take(size_t size, size_t* blockSize) {
    if (size < kMinKept) {
        *blockSize = size;
        return static_cast<uint8_t*>(std::malloc(size));
    }
    const size_t rounded = RoundUp(size);
    if (uint8_t* block = store.TakeFitting(size, blockSize)) return block;
    *blockSize = rounded;
    return static_cast<uint8_t*>(std::malloc(rounded));
}

void BufferCache::Give(uint8_t* block, size_t blockSize) {
    if (block == nullptr) return;
    if (blockSize < kMinKept) {
        std::free(block);
        return;
    }
    store.Keep(block, blockSize);
}

size_t BufferCache::KeptBytes() { return store.Bytes(); }

}  // namespace wl
