// SerializeStream against a plain model: content, cursor and failed flag
// after every write, fixed read, span read and explicit failure that the
// input asks for, with the capacity growth rule checked on each append.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "serialize/SerializeStream.h"

using wl::SerializeStream;
using wlfuzz::FuzzInput;

namespace {

struct Model {
    std::vector<uint8_t> content;
    int64_t cursor = 0;
    bool failed = false;
};

void CheckSame(const SerializeStream& s, const Model& m) {
    FUZZ_CHECK(s.GetSize() == static_cast<int32_t>(m.content.size()));
    FUZZ_CHECK(s.GetReadPosition() == m.cursor);
    FUZZ_CHECK(s.IsFailed() == m.failed);
    FUZZ_CHECK(s.GetRemaining() == s.GetSize() - s.GetReadPosition());
    FUZZ_CHECK(s.GetReadPosition() >= 0 && s.GetReadPosition() <= s.GetSize());
    FUZZ_CHECK(s.GetCapacity() >= s.GetSize());
    if (m.content.empty()) {
        FUZZ_CHECK(s.GetData() == nullptr);
    } else {
        FUZZ_CHECK(s.GetData() != nullptr);
        FUZZ_CHECK(std::memcmp(s.GetData(), m.content.data(), m.content.size()) == 0);
    }
}

// The capacity that one append of `count` bytes must leave.
int64_t ExpectedCapacity(int64_t capacity, int64_t size, int64_t count) {
    const int64_t needed = size + count;
    if (needed <= capacity) return capacity;
    const int64_t grown = capacity + capacity / 2;
    if (grown > 0xffffffffLL || grown < needed) return needed;
    return grown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Model m;
    std::unique_ptr<SerializeStream> s;
    std::vector<uint8_t> bytes;  // outlives a stream that borrows it
    std::vector<uint8_t> original;
    const uint8_t start = in.U8();
    if (start & 1) {
        // From received bytes, copied or borrowed: possibly a null pointer or a bad count.
        bytes = in.Bytes(in.U8());
        original = bytes;
        const int32_t claimed = (start & 2) ? -static_cast<int32_t>(bytes.size()) - 1
                                            : static_cast<int32_t>(bytes.size());
        const void* p = (start & 4) ? nullptr : bytes.data();
        if (bytes.empty() && (start & 8)) p = nullptr;
        if (start & 16)
            s.reset(new SerializeStream(SerializeStream::Borrow(p, claimed)));
        else
            s.reset(new SerializeStream(p, claimed));
        if (p != nullptr && claimed > 0) m.content = bytes;
        FUZZ_CHECK(s->GetCapacity() >= s->GetSize());
        if (!m.content.empty()) FUZZ_CHECK(s->GetCapacity() == s->GetSize());
    } else {
        const int32_t reserve = (start & 2) ? SerializeStream::kDefaultReserve : in.U8() - 16;
        s.reset(new SerializeStream(reserve));
        if (reserve > 0) FUZZ_CHECK(s->GetCapacity() >= reserve);
    }
    CheckSame(*s, m);

    for (int step = 0; step < 256 && !in.Empty(); ++step) {
        switch (in.U8() % 6) {
            case 0: {  // WriteBytes
                const uint8_t mode = in.U8();
                std::vector<uint8_t> bytes = in.Bytes(mode & 0x7f);
                int32_t count = static_cast<int32_t>(bytes.size());
                if (mode & 0x80) count = -count;
                const int64_t before = s->GetCapacity();
                s->WriteBytes(bytes.data(), count);
                if (count > 0) {
                    FUZZ_CHECK(s->GetCapacity() ==
                               ExpectedCapacity(before, m.content.size(), count));
                    m.content.insert(m.content.end(), bytes.begin(), bytes.end());
                } else {
                    FUZZ_CHECK(s->GetCapacity() == before);
                }
                break;
            }
            case 1: {  // WriteBytes of a null pointer appends nothing and does not crash
                s->WriteBytes(nullptr, in.Count());
                break;
            }
            case 2: {  // ReadBytes, into a guarded buffer
                const int32_t count = in.Count();
                // A count beyond the content cannot fit, so the buffer needs
                // room for no more than the content (and a guard band).
                const size_t room =
                    (count > 0 ? std::min<size_t>(count, m.content.size()) : 0) + 16;
                std::vector<uint8_t> out(room, 0xA5);
                const bool ok = s->ReadBytes(out.data(), count);
                const bool fits = !m.failed && count >= 1 &&
                                  m.cursor + count <= static_cast<int64_t>(m.content.size());
                FUZZ_CHECK(ok == fits);
                size_t untouched = 0;
                if (fits) {
                    FUZZ_CHECK(std::memcmp(out.data(), m.content.data() + m.cursor, count) == 0);
                    untouched = static_cast<size_t>(count);
                    m.cursor += count;
                } else {
                    m.failed = true;
                }
                for (size_t i = untouched; i < room; ++i) FUZZ_CHECK(out[i] == 0xA5);
                break;
            }
            case 3: {  // ReadSpan
                const int32_t count = in.Count();
                const uint8_t* p = s->ReadSpan(count);
                const bool fits = !m.failed && count >= 0 &&
                                  m.cursor + count <= static_cast<int64_t>(m.content.size());
                if (fits) {
                    FUZZ_CHECK(p != nullptr);
                    if (count > 0) {
                        FUZZ_CHECK(p == s->GetData() + m.cursor);
                        FUZZ_CHECK(std::memcmp(p, m.content.data() + m.cursor, count) == 0);
                    }
                    m.cursor += count;
                } else {
                    FUZZ_CHECK(p == nullptr);
                    m.failed = true;
                }
                break;
            }
            case 4:
                s->Fail();
                m.failed = true;
                break;
            case 5: {  // FromHandle gives back the same stream
                FUZZ_CHECK(SerializeStream::FromHandle(s->AsHandle()) == s.get());
                break;
            }
        }
        CheckSame(*s, m);
    }
    // Writes never reach borrowed bytes.
    if (!bytes.empty()) FUZZ_CHECK(std::memcmp(bytes.data(), original.data(), bytes.size()) == 0);
    return 0;
}
