// The flat byte stream behind every serialize handle and every packet.
//
// Little-endian, no tags, no alignment. Writes append; reads consume from a
// cursor that only moves forward. The first read that cannot be satisfied sets
// a sticky failed flag: every later read fails too and leaves its output alone.
// Portable: no Windows headers, so it also builds natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wl {

class SerializeStream {
public:
    static constexpr int32_t kDefaultReserve = 512;

    // An empty stream with `reserve` bytes of capacity.
    explicit SerializeStream(int32_t reserve = kDefaultReserve);
    // A stream holding a copy of `size` bytes, read cursor at 0. A negative
    // size or a null pointer with a positive size gives an empty stream.
    SerializeStream(const void* bytes, int32_t size);
    // A stream that reads `size` bytes where they are, without a copy; they
    // must outlive it. It behaves as a copy would: a write first copies them.
    static SerializeStream Borrow(const void* bytes, int32_t size);
    ~SerializeStream();

    SerializeStream(const SerializeStream&) = delete;
    SerializeStream& operator=(const SerializeStream&) = delete;

    // Appends `count` bytes; a count of 0 or less appends nothing.
    void WriteBytes(const void* bytes, int32_t count);

    // Fixed-size read into `out`. Fails (and leaves `out`) on count < 1, on a
    // short stream, or on a stream that has already failed.
    bool ReadBytes(void* out, int32_t count);

    // Points at `count` bytes at the cursor and moves past them without
    // copying; null on failure. A count of 0 gives a valid empty span.
    const uint8_t* ReadSpan(int32_t count);

    // Marks the stream failed, as a short read would. For readers that detect
    // malformed content (a count that the rest cannot hold, too deep nesting).
    void Fail() { failed_ = true; }

    bool IsFailed() const { return failed_; }
    const uint8_t* GetData() const { return size_ == 0 ? nullptr : data_; }
    int32_t GetSize() const { return size_; }
    int32_t GetCapacity() const { return static_cast<int32_t>(capacity_); }
    int32_t GetReadPosition() const { return cursor_; }
    // Bytes left to read after the cursor.
    int32_t GetRemaining() const { return GetSize() - cursor_; }

    // A stream handle is the stream's own address.
    void* AsHandle() { return this; }
    static SerializeStream* FromHandle(void* handle) {
        return static_cast<SerializeStream*>(handle);
    }

private:
    struct BorrowTag {};
    SerializeStream(BorrowTag, const void* bytes, int32_t size);

    // Makes room for `needed` bytes of content; false when memory is short.
    bool Grow(size_t needed);
    // Moves the content into a block of at least `size` bytes.
    bool Reallocate(size_t size);

    uint8_t* block_ = nullptr;       // owned storage, or null
    size_t blockSize_ = 0;           // its size, which may exceed the capacity
    const uint8_t* data_ = nullptr;  // the content: block_, or borrowed bytes
    int32_t size_ = 0;
    size_t capacity_ = 0;  // as the growth rule gives, whatever the block's size
    int32_t cursor_ = 0;
    bool failed_ = false;
};

}  // namespace wl
