// Splits a fuzzer's input into the decisions and payloads of one run. Reads
// past the end give zeros, so every input, however short, is a valid run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace wlfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    int32_t I32() { return static_cast<int32_t>(U32()); }

    // Up to `count` bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t n = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

    // A count for a read: mostly small, sometimes one of the values that
    // catch a naive bounds check.
    int32_t Count() {
        static const int32_t kEdges[] = {
            0,          1,          2,      4, 8, 16, -1, -2, INT32_MIN, INT32_MAX, INT32_MAX - 1,
            0x40000000, 0x7ffffff0, 0x10000};
        const uint8_t pick = U8();
        if (pick < 192) return pick % 40;
        if (pick < 240) return kEdges[pick % (sizeof(kEdges) / sizeof(kEdges[0]))];
        return I32();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A property of the code under test does not hold: report and abort, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Violation(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

}  // namespace wlfuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::wlfuzz::Violation(__FILE__, __LINE__, #cond))
