// The ring's writer and reader in one process, over plain memory with guard
// bytes around the data area.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "RingReader.h"
#include "RingWriter.h"

namespace {

using trelm::RecordHeader;
using trelm::RingReader;
using trelm::RingWriter;

const uint32_t kSize = 4096;
const uint32_t kGuard = 256;
const unsigned char kGuardByte = 0xE7;

struct Ring {
    trelm::RingControl control{};  // zeroed, as a fresh mapping is
    std::vector<unsigned char> memory = std::vector<unsigned char>(kGuard + kSize + kGuard, kGuardByte);
    RingWriter writer;
    RingReader reader;

    Ring() {
        memset(Data(), 0, kSize);
        writer = RingWriter(&control, Data(), kSize);
        reader = RingReader(&control, Data(), kSize);
    }
    unsigned char* Data() { return memory.data() + kGuard; }
    bool GuardsIntact() const {
        for (uint32_t i = 0; i < kGuard; ++i)
            if (memory[i] != kGuardByte || memory[kGuard + kSize + i] != kGuardByte) return false;
        return true;
    }
};

RecordHeader Header(uint32_t length, int32_t serial) {
    return RecordHeader{length, trelm::kKindOneWay | trelm::kFlagFirst | trelm::kFlagLast, serial,
                        length};
}

void Fill(unsigned char* data, uint32_t length, uint32_t seed) {
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(seed * 31 + i);
}

// Every length, at every position the ring's alignment allows, for many
// laps: what comes out is what went in, and nothing lands outside the ring.
TEST(Ring, CarriesEveryLengthAcrossTheWrap) {
    Ring ring;
    std::vector<unsigned char> in(kSize), out(kSize);
    for (uint32_t i = 0; i < 20000; ++i) {
        const uint32_t length = (i * 7) % 700;
        SCOPED_TRACE(testing::Message() << "record " << i << ", " << length << " bytes");
        Fill(in.data(), length, i);
        ASSERT_EQ(RingWriter::Result::kWritten, ring.writer.Write(Header(length, int32_t(i)), in.data()));
        RecordHeader header;
        ASSERT_EQ(RingReader::Status::kRecord, ring.reader.Peek(&header));
        ASSERT_EQ(length, header.length);
        ASSERT_EQ(int32_t(i), header.serial);
        ring.reader.CopyPayload(out.data());
        ring.reader.Consume();
        ring.reader.Publish();
        ASSERT_EQ(0, memcmp(in.data(), out.data(), length));
        ASSERT_EQ(RingReader::Status::kEmpty, ring.reader.Peek(&header));
    }
    EXPECT_TRUE(ring.GuardsIntact());
}

TEST(Ring, FullRingRefusesUntilTheReaderMovesOn) {
    Ring ring;
    unsigned char payload[500] = {};
    uint32_t written = 0;
    while (ring.writer.Write(Header(sizeof(payload), 0), payload) == RingWriter::Result::kWritten)
        ++written;
    EXPECT_EQ(kSize / trelm::RecordSpan(sizeof(payload)), written);
    EXPECT_EQ(RingWriter::Result::kFull, ring.writer.CheckSpace(sizeof(payload)));
    RecordHeader header;
    ASSERT_EQ(RingReader::Status::kRecord, ring.reader.Peek(&header));
    ring.reader.Consume();
    // Read but not yet given back: still full.
    EXPECT_EQ(RingWriter::Result::kFull, ring.writer.CheckSpace(sizeof(payload)));
    ring.reader.Publish();
    EXPECT_EQ(RingWriter::Result::kWritten, ring.writer.Write(Header(sizeof(payload), 0), payload));
    // Nothing larger than the ring itself is ever accepted.
    EXPECT_EQ(RingWriter::Result::kCorrupt, ring.writer.CheckSpace(kSize));
    EXPECT_TRUE(ring.GuardsIntact());
}

// The shared words are hints from the other side: an impossible head
// breaks the writer's side, an impossible tail the reader's, and a header
// that does not fit what was published is dropped with it.
TEST(Ring, DistrustsWhatTheOtherSideWrites) {
    {
        Ring ring;
        unsigned char payload[64] = {};
        ASSERT_EQ(RingWriter::Result::kWritten, ring.writer.Write(Header(64, 0), payload));
        ring.control.head.store(0x7FFF0000u);
        EXPECT_EQ(RingWriter::Result::kCorrupt, ring.writer.Write(Header(kSize - 64, 0), payload));
        ring.control.head.store(8);  // not on a record boundary
        EXPECT_EQ(RingWriter::Result::kCorrupt, ring.writer.Write(Header(kSize - 64, 0), payload));
    }
    const uint32_t impossibleTails[] = {kSize + 16, 8, 0x80000000u};
    for (uint32_t tail : impossibleTails) {
        SCOPED_TRACE(tail);
        Ring ring;
        RecordHeader header;
        EXPECT_EQ(RingReader::Status::kEmpty, ring.reader.Peek(&header));
        ring.control.tail.store(tail);
        EXPECT_EQ(RingReader::Status::kBroken, ring.reader.Peek(&header));
    }
    {
        // A length beyond what was published, then a good record.
        Ring ring;
        unsigned char payload[32] = {};
        ASSERT_EQ(RingWriter::Result::kWritten, ring.writer.Write(Header(32, 0), payload));
        reinterpret_cast<RecordHeader*>(ring.Data())->length = 48;
        RecordHeader header;
        EXPECT_EQ(RingReader::Status::kEmpty, ring.reader.Peek(&header));
        EXPECT_EQ(1u, ring.reader.BadRecords());
        ASSERT_EQ(RingWriter::Result::kWritten, ring.writer.Write(Header(32, 7), payload));
        ASSERT_EQ(RingReader::Status::kRecord, ring.reader.Peek(&header));
        EXPECT_EQ(7, header.serial);
    }
}

}  // namespace
