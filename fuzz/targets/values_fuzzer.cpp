// The portable value readers on received bytes: fixed widths, bool, counted
// strings, UTF-16 strings, the BSTR layout and the bounded element count.
// The first part of the input is a script of readers, the rest the stream.
// Whatever a reader accepts must encode back, through the writers, to exactly
// the bytes it consumed; whatever it refuses must leave its output alone and
// fail the stream for good.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

using wl::SerializeStream;
using wlfuzz::FuzzInput;

namespace {

// Four int32_t members give 16 bytes with no padding, so the memcmp in CheckFixed compares value
// bytes only.
struct Rect16 {
    int32_t left, top, right, bottom;
};

// The bytes between two cursor positions.
std::vector<uint8_t> Consumed(const SerializeStream& s, int32_t from) {
    // Callers pass a cursor position taken before the read, so from never exceeds the current one;
    // a stream without a buffer, or a read that took nothing, gives an empty vector.
    const uint8_t* base = s.GetData();
    if (base == nullptr || s.GetReadPosition() == from) return {};
    return std::vector<uint8_t>(base + from, base + s.GetReadPosition());
}

std::vector<uint8_t> Contents(const SerializeStream& s) {
    if (s.GetData() == nullptr) return {};
    return std::vector<uint8_t>(s.GetData(), s.GetData() + s.GetSize());
}

// Runs one fixed-width read and judges it by outcome: a refusal must leave value and cursor as
// they were, while a success must write back to the very bytes taken. Comparing bytes rather than
// values lets a double holding a NaN pass.
template <typename T>
void CheckFixed(SerializeStream& s) {
    const int32_t from = s.GetReadPosition();
    const bool wasFailed = s.IsFailed();
    T value;
    // The known fill gives a refused read something to be compared with, so even a partly
    // overwritten value shows.
    std::memset(&value, 0x5A, sizeof(value));
    T before = value;
    wl::ReadFixed(s, value);
    if (s.IsFailed()) {
        FUZZ_CHECK(std::memcmp(&value, &before, sizeof(T)) == 0);
        FUZZ_CHECK(s.GetReadPosition() == from);
        // A refusal is justified only by an earlier failure or by too few bytes: a double at
        // position 6 of 10 needs 14. The sum is 64-bit, so it cannot overflow.
        FUZZ_CHECK(wasFailed || from + static_cast<int64_t>(sizeof(T)) > s.GetSize());
        return;
    }
    SerializeStream out;
    wl::WriteFixed(out, value);
    FUZZ_CHECK(Contents(out) == Consumed(s, from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // The remainder keeps the script to at most 31 bytes; a first byte of 35 asks for 3.
    const size_t scriptLength = in.U8() % 32;
    std::vector<uint8_t> script = in.Bytes(scriptLength);
    std::vector<uint8_t> payload = in.Rest();
    SerializeStream s(payload.data(), static_cast<int32_t>(payload.size()));
    FuzzInput ops(script.data(), script.size());

    while (!ops.Empty()) {
        const bool wasFailed = s.IsFailed();
        const int32_t from = s.GetReadPosition();
        // The remainder maps every op byte to a reader, so 27 picks case 7. Case 9 takes two more
        // script bytes as its arguments.
        switch (ops.U8() % 10) {
            case 0:
                CheckFixed<uint8_t>(s);
                break;
            case 1:
                CheckFixed<uint16_t>(s);
                break;
            case 2:
                CheckFixed<uint32_t>(s);
                break;
            case 3:
                CheckFixed<double>(s);
                break;
            case 4:
                CheckFixed<Rect16>(s);
                break;
            case 5: {
                // Starting from true exposes a failed read that stores false.
                bool value = true;
                wl::ReadBool(s, value);
                if (!s.IsFailed()) {
                    // Bool is checked against the raw byte instead of being written back, because
                    // 1 and 7 both read as true and the original byte is lost.
                    uint8_t byte = Consumed(s, from).at(0);
                    FUZZ_CHECK(value == (byte != 0));
                } else {
                    FUZZ_CHECK(value == true);
                }
                break;
            }
            case 6: {
                std::string value = "unchanged";
                wl::ReadString(s, value);
                if (s.IsFailed()) {
                    FUZZ_CHECK(value == "unchanged");
                } else {
                    SerializeStream out;
                    wl::WriteString(out, value);
                    FUZZ_CHECK(Contents(out) == Consumed(s, from));
                }
                break;
            }
            case 7: {
                std::u16string value = u"unchanged";
                wl::ReadUtf16String(s, value);
                if (s.IsFailed()) {
                    FUZZ_CHECK(value == u"unchanged");
                } else {
                    SerializeStream out;
                    wl::WriteUtf16String(out, value);
                    FUZZ_CHECK(Contents(out) == Consumed(s, from));
                }
                break;
            }
            case 8: {
                uint32_t units = 0xDEADBEEF;
                const uint8_t* text = wl::ReadBstrBytes(s, &units);
                if (text == nullptr) {
                    FUZZ_CHECK(s.IsFailed());
                    FUZZ_CHECK(units == 0xDEADBEEF);
                    break;
                }
                FUZZ_CHECK(!s.IsFailed());
                std::vector<uint8_t> raw = Consumed(s, from);
                uint32_t length = 0;
                std::memcpy(&length, raw.data(), 4);
                // Length prefix, text and two closing bytes: a length of 6 makes 12. The 4ull
                // makes the sum 64-bit, so a huge length cannot wrap.
                FUZZ_CHECK(raw.size() == 4ull + length + 2);
                // The result points into the stream's own buffer, just past the length prefix, and
                // is not a copy.
                FUZZ_CHECK(text == s.GetData() + from + 4);
                // The text ends at its first zero code unit and never runs past L.
                FUZZ_CHECK(units <= length / 2);
                for (uint32_t i = 0; i < units; ++i)
                    FUZZ_CHECK(text[2 * i] != 0 || text[2 * i + 1] != 0);
                if (units < length / 2)
                    FUZZ_CHECK(text[2 * units] == 0 && text[2 * units + 1] == 0);
                // What the Windows side would send for that text.
                SerializeStream out;
                wl::WriteBstrBytes(out, text, units * 2);
                std::vector<uint8_t> again = Contents(out);
                // Only a canonical encoding can come back identical. With length 6 and a zero
                // third unit, units is 2 and 4 bytes of text are written, not 6; an odd length or
                // a non-zero terminator differs too.
                if (units * 2 == length && text[length] == 0 && text[length + 1] == 0)
                    FUZZ_CHECK(again == raw);
                break;
            }
            case 9: {
                const uint32_t minBytes = ops.U8() % 20;
                const int64_t reserved = static_cast<int64_t>(ops.U8()) * 4;
                const uint32_t count = wl::ReadBoundedCount(s, minBytes, reserved);
                if (s.IsFailed()) {
                    FUZZ_CHECK(count == 0);
                } else {
                    FUZZ_CHECK(s.GetReadPosition() == from + 4);
                    FUZZ_CHECK(count <= 0x7fffffffu);
                    // With 40 bytes left, 8 reserved and 16 per element, at most 2 elements pass.
                    // If reserved exceeds what remains, the right side is negative, so only a zero
                    // count with a zero minBytes is accepted.
                    FUZZ_CHECK(static_cast<int64_t>(count) * minBytes <=
                                   static_cast<int64_t>(s.GetRemaining()) - reserved ||
                               minBytes == 0 && count == 0);
                }
                break;
            }
        }
        // Failure is sticky and a failed read consumes nothing.
        if (wasFailed) FUZZ_CHECK(s.IsFailed());
        if (s.IsFailed()) FUZZ_CHECK(s.GetReadPosition() <= s.GetSize());
        // The exact position is required here only of a stream that had failed before this step;
        // on the step that first fails, CheckFixed makes that check itself for the fixed widths.
        if (wasFailed) FUZZ_CHECK(s.GetReadPosition() == from);
    }
    return 0;
}
