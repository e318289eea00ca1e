#include "serialize/SerializeStream.h"

#include <cstring>
#include <limits>

namespace wl {

SerializeStream::SerializeStream(int32_t reserve) {
    if (reserve > 0) content_.reserve(static_cast<size_t>(reserve));
}

SerializeStream::SerializeStream(const void* bytes, int32_t size) {
    if (bytes == nullptr || size <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    content_.reserve(static_cast<size_t>(size));
    content_.assign(p, p + size);
}

// Growth by half the capacity, or exactly what is needed if that is more (or
// if the half-again size would not fit in 32 bits).
void SerializeStream::Grow(size_t needed) {
    size_t cap = content_.capacity();
    if (needed <= cap) return;
    uint64_t grown = static_cast<uint64_t>(cap) + cap / 2;
    size_t target = needed;
    if (grown <= std::numeric_limits<uint32_t>::max() && grown > needed)
        target = static_cast<size_t>(grown);
    content_.reserve(target);
}

void SerializeStream::WriteBytes(const void* bytes, int32_t count) {
    if (count <= 0 || bytes == nullptr) return;
    size_t size = content_.size();
    // The cursor is 32-bit signed: the content must stay addressable by it.
    if (static_cast<uint64_t>(size) + static_cast<uint64_t>(count) >
        static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        failed_ = true;
        return;
    }
    Grow(size + static_cast<size_t>(count));
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    content_.insert(content_.end(), p, p + count);
}

bool SerializeStream::ReadBytes(void* out, int32_t count) {
    if (failed_) return false;
    if (count < 1 || static_cast<int64_t>(cursor_) + count > GetSize()) {
        failed_ = true;
        return false;
    }
    std::memcpy(out, content_.data() + cursor_, static_cast<size_t>(count));
    cursor_ += count;
    return true;
}

const uint8_t* SerializeStream::ReadSpan(int32_t count) {
    if (failed_) return nullptr;
    if (count < 0 || static_cast<int64_t>(cursor_) + count > GetSize()) {
        failed_ = true;
        return nullptr;
    }
    // An empty span of an empty stream still needs a non-null address.
    static const uint8_t kEmpty = 0;
    const uint8_t* p = content_.empty() ? &kEmpty : content_.data() + cursor_;
    cursor_ += count;
    return p;
}

}  // namespace wl
