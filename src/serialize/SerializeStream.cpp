#include "serialize/SerializeStream.h"

#include <cstring>
#include <limits>

#include "serialize/BufferCache.h"

namespace wl {

SerializeStream::SerializeStream(int32_t reserve) {
    if (reserve > 0) Reallocate(static_cast<size_t>(reserve));
}

SerializeStream::SerializeStream(const void* bytes, int32_t size) {
    if (bytes == nullptr || size <= 0) return;
    if (!Reallocate(static_cast<size_t>(size))) {
        failed_ = true;
        return;
    }
    std::memcpy(block_, bytes, static_cast<size_t>(size));
    size_ = size;
}

SerializeStream::SerializeStream(BorrowTag, const void* bytes, int32_t size) {
    if (bytes == nullptr || size <= 0) return;
    data_ = static_cast<const uint8_t*>(bytes);
    size_ = size;
    capacity_ = static_cast<size_t>(size);
}

SerializeStream SerializeStream::Borrow(const void* bytes, int32_t size) {
    return SerializeStream(BorrowTag(), bytes, size);
}

SerializeStream::~SerializeStream() { BufferCache::Give(block_, blockSize_); }

bool SerializeStream::Reallocate(size_t size) {
    size_t blockSize = 0;
    uint8_t* block = BufferCache::Take(size, &blockSize);
    if (block == nullptr) return false;
    if (size_ > 0) std::memcpy(block, data_, static_cast<size_t>(size_));
    BufferCache::Give(block_, blockSize_);
    block_ = block;
    blockSize_ = blockSize;
    data_ = block;
    capacity_ = size;
    return true;
}

// Growth by half the capacity, or exactly what is needed if that is more (or
// if the half-again size would not fit in 32 bits). A block that is already
// large enough (blocks are reused at a rounded size) is kept.
bool SerializeStream::Grow(size_t needed) {
    if (block_ != nullptr && needed <= capacity_) return true;
    size_t target = needed;
    const uint64_t grown = static_cast<uint64_t>(capacity_) + capacity_ / 2;
    if (grown <= std::numeric_limits<uint32_t>::max() && grown > needed)
        target = static_cast<size_t>(grown);
    if (block_ != nullptr && target <= blockSize_) {
        capacity_ = target;
        return true;
    }
    return Reallocate(target);
}

void SerializeStream::WriteBytes(const void* bytes, int32_t count) {
    if (count <= 0 || bytes == nullptr) return;
    // The cursor is 32-bit signed: the content must stay addressable by it.
    if (static_cast<uint64_t>(size_) + static_cast<uint64_t>(count) >
        static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        failed_ = true;
        return;
    }
    if (!Grow(static_cast<size_t>(size_) + static_cast<size_t>(count))) {
        failed_ = true;
        return;
    }
    std::memcpy(block_ + size_, bytes, static_cast<size_t>(count));
    size_ += count;
}

bool SerializeStream::ReadBytes(void* out, int32_t count) {
    if (failed_) return false;
    if (count < 1 || static_cast<int64_t>(cursor_) + count > size_) {
        failed_ = true;
        return false;
    }
    std::memcpy(out, data_ + cursor_, static_cast<size_t>(count));
    cursor_ += count;
    return true;
}

const uint8_t* SerializeStream::ReadSpan(int32_t count) {
    if (failed_) return nullptr;
    if (count < 0 || static_cast<int64_t>(cursor_) + count > size_) {
        failed_ = true;
        return nullptr;
    }
    // An empty span of an empty stream still needs a non-null address.
    static const uint8_t kEmpty = 0;
    const uint8_t* p = size_ == 0 ? &kEmpty : data_ + cursor_;
    cursor_ += count;
    return p;
}

}  // namespace wl
