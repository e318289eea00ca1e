#include "serialize/ValueCodec.h"

#include <limits>

namespace wl {

namespace {

constexpr uint64_t kMaxSpan = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// A span of `count` bytes, or null (and a failed stream) when they are not all
// there. `count` is 64-bit so that the callers' sums cannot wrap.
const uint8_t* ReadSpan64(SerializeStream& stream, uint64_t count) {
    if (count > kMaxSpan) {
        stream.Fail();
        return nullptr;
    }
    return stream.ReadSpan(static_cast<int32_t>(count));
}

// Appends a uint32 length and `count` bytes, or fails the stream when the
// length does not fit (the content could not hold it anyway).
void WriteCounted(SerializeStream& stream, uint64_t length, const void* bytes,
                  uint64_t count) {
    if (length > std::numeric_limits<uint32_t>::max() || count > kMaxSpan) {
        stream.Fail();
        return;
    }
    uint32_t n = static_cast<uint32_t>(length);
    stream.WriteBytes(&n, 4);
    stream.WriteBytes(bytes, static_cast<int32_t>(count));
}

}  // namespace

void ReadBool(SerializeStream& stream, bool& value) {
    uint8_t byte = 0;
    if (stream.ReadBytes(&byte, 1)) value = byte != 0;
}

void WriteString(SerializeStream& stream, const std::string& value) {
    WriteChars(stream, value.data(), value.size());
}

void ReadString(SerializeStream& stream, std::string& value) {
    uint32_t count = 0;
    const uint8_t* chars = ReadChars(stream, &count);
    if (chars == nullptr) return;
    value.assign(reinterpret_cast<const char*>(chars), count);
}

void WriteChars(SerializeStream& stream, const char* chars, size_t count) {
    WriteCounted(stream, count, chars, count);
}

const uint8_t* ReadChars(SerializeStream& stream, uint32_t* count) {
    uint32_t n = 0;
    if (!stream.ReadBytes(&n, 4)) return nullptr;
    const uint8_t* chars = ReadSpan64(stream, n);
    if (chars != nullptr) *count = n;
    return chars;
}

void WriteUtf16(SerializeStream& stream, const void* units, size_t count) {
    WriteCounted(stream, count, units, static_cast<uint64_t>(count) * 2);
}

const uint8_t* ReadUtf16(SerializeStream& stream, uint32_t* count) {
    uint32_t n = 0;
    if (!stream.ReadBytes(&n, 4)) return nullptr;
    const uint8_t* units = ReadSpan64(stream, static_cast<uint64_t>(n) * 2);
    if (units != nullptr) *count = n;
    return units;
}

void WriteBstrBytes(SerializeStream& stream, const void* text, uint32_t byteLength) {
    static const uint8_t kTerminator[2] = {0, 0};
    WriteCounted(stream, byteLength, text, text == nullptr ? 0 : byteLength);
    stream.WriteBytes(kTerminator, 2);
}

const uint8_t* ReadBstrBytes(SerializeStream& stream, uint32_t* units) {
    uint32_t length = 0;
    if (!stream.ReadBytes(&length, 4)) return nullptr;
    const uint8_t* text = ReadSpan64(stream, static_cast<uint64_t>(length) + 2);
    if (text == nullptr) return nullptr;
    uint32_t limit = length / 2;
    uint32_t n = 0;
    while (n < limit && (text[2 * n] != 0 || text[2 * n + 1] != 0)) ++n;
    *units = n;
    return text;
}

uint32_t ReadBoundedCount(SerializeStream& stream, uint32_t minElementBytes, int64_t reserved) {
    int32_t count = 0;
    if (!stream.ReadBytes(&count, 4)) return 0;
    int64_t available = static_cast<int64_t>(stream.GetRemaining()) - reserved;
    if (count < 0 ||
        static_cast<int64_t>(count) * static_cast<int64_t>(minElementBytes) > available) {
        stream.Fail();
        return 0;
    }
    return static_cast<uint32_t>(count);
}

bool IsSelfContainedVarType(uint16_t vt) {
    switch (vt) {
        case 0:   // VT_EMPTY
        case 1:   // VT_NULL
        case 2:   // VT_I2
        case 3:   // VT_I4
        case 4:   // VT_R4
        case 5:   // VT_R8
        case 6:   // VT_CY
        case 7:   // VT_DATE
        case 10:  // VT_ERROR
        case 11:  // VT_BOOL
        case 14:  // VT_DECIMAL
        case 16:  // VT_I1
        case 17:  // VT_UI1
        case 18:  // VT_UI2
        case 19:  // VT_UI4
        case 20:  // VT_I8
        case 21:  // VT_UI8
        case 22:  // VT_INT
        case 23:  // VT_UINT
            return true;
        default:
            return false;
    }
}

}  // namespace wl
