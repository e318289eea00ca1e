// Hand-built packet bytes and a view of what a stream holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "serialize/SerializeStream.h"

namespace wltest {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder.
class Wire {
public:
    Wire& U8(uint8_t v) { bytes_.push_back(v); return *this; }
    Wire& U16(uint16_t v) { return Raw(&v, 2); }
    Wire& U32(uint32_t v) { return Raw(&v, 4); }
    Wire& I32(int32_t v) { return Raw(&v, 4); }
    Wire& U64(uint64_t v) { return Raw(&v, 8); }
    Wire& Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); return *this; }
    Wire& Raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    Wire& List(std::initializer_list<uint8_t> list) {
        bytes_.insert(bytes_.end(), list.begin(), list.end());
        return *this;
    }
    // A 16-byte VARIANT block: vt, three reserved words of 0, the 8 value bytes.
    Wire& Block(uint16_t vt, uint64_t value = 0) { return U16(vt).Zeros(6).U64(value); }

    const Bytes& Get() const { return bytes_; }
    int32_t Size() const { return static_cast<int32_t>(bytes_.size()); }

private:
    Bytes bytes_;
};

// Everything a stream (or a handle to one) holds.
inline Bytes Contents(void* handle) {
    const wl::SerializeStream* s = wl::SerializeStream::FromHandle(handle);
    const uint8_t* p = s->GetData();
    return p == nullptr ? Bytes() : Bytes(p, p + s->GetSize());
}

inline bool IsFailed(void* handle) { return wl::SerializeStream::FromHandle(handle)->IsFailed(); }

// A stream over hand-built bytes, readable through its handle.
class ReadStream {
public:
    explicit ReadStream(const Wire& wire) : stream_(wire.Get().data(), wire.Size()) {}
    explicit ReadStream(const Bytes& bytes)
        : stream_(bytes.data(), static_cast<int32_t>(bytes.size())) {}
    void* Handle() { return stream_.AsHandle(); }
    wl::SerializeStream& Stream() { return stream_; }
    bool Failed() const { return stream_.IsFailed(); }
    int32_t Remaining() const { return stream_.GetRemaining(); }

private:
    wl::SerializeStream stream_;
};

}  // namespace wltest
