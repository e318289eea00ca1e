// Encoders and decoders of the plain value types on a SerializeStream: fixed
// widths, counted strings, the BSTR wire layout, and the element counts of
// the COM value readers. Portable: no Windows headers, so it also builds
// natively for fuzzing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "serialize/SerializeStream.h"

namespace wl {

// Fixed-size values travel as their in-memory bytes.
template <typename T>
void WriteFixed(SerializeStream& stream, const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain bytes only");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 ||
                      sizeof(T) == 16,
                  "one of the five widths");
    stream.WriteBytes(&value, static_cast<int32_t>(sizeof(T)));
}

// On a short or failed stream `value` keeps its previous content.
template <typename T>
void ReadFixed(SerializeStream& stream, T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain bytes only");
    unsigned char bytes[sizeof(T)];
    if (stream.ReadBytes(bytes, static_cast<int32_t>(sizeof(T))))
        std::memcpy(&value, bytes, sizeof(T));
}

// Any non-zero byte is true: a bool must never hold another value.
void ReadBool(SerializeStream& stream, bool& value);

// uint32 count n, then the n chars.
void WriteString(SerializeStream& stream, const std::string& value);
// On failure `value` is left unchanged.
void ReadString(SerializeStream& stream, std::string& value);
// The same layout for `count` chars where they are (the C surface's strings).
void WriteChars(SerializeStream& stream, const char* chars, size_t count);
// The n chars, or null when the count or the chars are not there.
const uint8_t* ReadChars(SerializeStream& stream, uint32_t* count);

// uint32 count n, then n UTF-16 code units (2n bytes). `units` may be
// unaligned; the caller copies them out.
void WriteUtf16(SerializeStream& stream, const void* units, size_t count);
// The n code units, or null when the count or the 2n bytes are not there.
const uint8_t* ReadUtf16(SerializeStream& stream, uint32_t* count);

// For a string type of 2-byte code units (std::wstring on Windows,
// std::u16string elsewhere).
template <typename S>
void WriteUtf16String(SerializeStream& stream, const S& value) {
    static_assert(sizeof(typename S::value_type) == 2, "UTF-16 code units");
    WriteUtf16(stream, value.data(), value.size());
}

template <typename S>
void ReadUtf16String(SerializeStream& stream, S& value) {
    static_assert(sizeof(typename S::value_type) == 2, "UTF-16 code units");
    uint32_t count = 0;
    const uint8_t* units = ReadUtf16(stream, &count);
    if (units == nullptr) return;
    S result(count, typename S::value_type());
    if (count != 0) std::memcpy(&result[0], units, size_t(count) * 2);
    value.swap(result);
}

// The BSTR layout: uint32 byte length L, the L bytes of text, two zero bytes.
// A null `text` with a length of 0 writes an empty BSTR.
void WriteBstrBytes(SerializeStream& stream, const void* text, uint32_t byteLength);

// Reads the BSTR layout and gives the text, cut at its first zero code unit
// and never longer than the L bytes that were sent; `*units` is its length in
// code units. Null when the length or the L + 2 bytes are not there.
const uint8_t* ReadBstrBytes(SerializeStream& stream, uint32_t* units);

// Reads a signed 32-bit element count whose elements need at least
// `minElementBytes` each, of which `reserved` bytes at the cursor are already
// promised to elements of enclosing containers. Returns the count, or 0 when
// it cannot be read; a negative count (an unsigned one of 2^31 or more) or
// one that the rest of the stream cannot hold fails the stream and gives 0.
uint32_t ReadBoundedCount(SerializeStream& stream, uint32_t minElementBytes, int64_t reserved);

// Automation type numbers that the COM value readers act on.
constexpr uint16_t kVtBstr = 8;
constexpr uint16_t kVtVariant = 12;
constexpr uint16_t kVtArray = 0x2000;
constexpr uint16_t kVtArrayOfVariant = kVtArray | kVtVariant;
constexpr uint32_t kVariantBytes = 16;

// Arrays of VARIANTs nested deeper than this are refused (the readers and
// writers recurse once per level).
constexpr int kMaxArrayNesting = 32;

// True for the types whose whole value lies in the 16 bytes (empty, null,
// integers, floating point, currency, date, error, boolean, decimal). Every
// other type except kVtBstr and kVtArrayOfVariant carries a pointer that
// means nothing in the receiving process.
bool IsSelfContainedVarType(uint16_t vt);

}  // namespace wl
