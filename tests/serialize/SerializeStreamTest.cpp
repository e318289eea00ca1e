// The stream, the portable codecs and the packet header, compiled from source.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "WireBytes.h"
#include "serialize/BufferCache.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

using wl::SerializeStream;
using wltest::Wire;

// Reads advance a position of their own. Size counts what was written, so it is still 12 after all
// 12 bytes have been read back.
TEST(SerializeStream, ReadsBackWhatWasWrittenInOrder) {
    SerializeStream s;
    int32_t a = 7;
    double b = 2.5;
    s.WriteBytes(&a, 4);
    s.WriteBytes(&b, 8);
    int32_t ra = 0;
    double rb = 0;
    EXPECT_TRUE(s.ReadBytes(&ra, 4));
    EXPECT_TRUE(s.ReadBytes(&rb, 8));
    EXPECT_EQ(7, ra);
    EXPECT_EQ(2.5, rb);
    EXPECT_EQ(12, s.GetSize());
    EXPECT_FALSE(s.IsFailed());
}

TEST(SerializeStream, ReservesAndGrowsByHalf) {
    SerializeStream s;
    EXPECT_EQ(512, s.GetCapacity());
    // A fresh stream reports a capacity of 512 while its data pointer is still null, so capacity
    // alone doesn't prove that there is a buffer.
    EXPECT_EQ(nullptr, s.GetData());
    uint8_t block[600] = {};
    s.WriteBytes(block, 512);
    EXPECT_EQ(512, s.GetCapacity());
    // Byte 513 is the first that doesn't fit: 512 + 512 / 2 = 768. The 300 bytes after it need
    // 813, so the next step is 768 + 384 = 1152.
    s.WriteBytes(block, 1);
    EXPECT_EQ(768, s.GetCapacity());
    s.WriteBytes(block, 300);
    EXPECT_EQ(1152, s.GetCapacity());
    // More than half again: exactly what is needed.
    uint8_t big[2000] = {};
    // Growing by half would give 1152 + 576 = 1728, less than the 2813 bytes needed, so the
    // capacity becomes the needed size itself.
    s.WriteBytes(big, 2000);
    EXPECT_EQ(813 + 2000, s.GetCapacity());
    // Counts of zero and below add nothing, so the size stays at 813 + 2000.
    s.WriteBytes(block, 0);
    s.WriteBytes(block, -5);
    EXPECT_EQ(2813, s.GetSize());

    const uint8_t received[3] = {1, 2, 3};
    // A stream built from received bytes gets a capacity equal to their count, not the 512 of an
    // empty one.
    SerializeStream r(received, 3);
    EXPECT_EQ(3, r.GetCapacity());
    EXPECT_EQ(3, r.GetSize());
}

TEST(SerializeStream, FailureIsStickyAndKeepsOutputs) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    SerializeStream s(bytes, 5);
    uint32_t v = 0xAAAAAAAA;
    EXPECT_TRUE(s.ReadBytes(&v, 4));
    EXPECT_EQ(0x04030201u, v);
    // One byte left: a 2-byte read fails and the output stays.
    uint16_t w = 0xBBBB;
    EXPECT_FALSE(s.ReadBytes(&w, 2));
    EXPECT_EQ(0xBBBB, w);
    EXPECT_TRUE(s.IsFailed());
    // The byte that is still there cannot be read any more, and a write does
    // not clear the flag.
    uint8_t b = 0xCC;
    // The write still appends after the failure, which is why the size ends at 5 + 5 = 10 although
    // reads stay blocked.
    s.WriteBytes(bytes, 5);
    EXPECT_FALSE(s.ReadBytes(&b, 1));
    EXPECT_EQ(0xCC, b);
    // Even an empty span is refused once the stream has failed. On a stream that has not failed
    // the same call returns a non-null pointer.
    EXPECT_EQ(nullptr, s.ReadSpan(0));
    EXPECT_EQ(10, s.GetSize());
}

TEST(SerializeStream, SpansStayInsideTheContent) {
    const uint8_t bytes[4] = {9, 8, 7, 6};
    {
        SerializeStream s(bytes, 4);
        const uint8_t* p = s.ReadSpan(4);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(9, p[0]);
        EXPECT_NE(nullptr, s.ReadSpan(0));  // an empty span at the end is valid
        EXPECT_FALSE(s.IsFailed());
        EXPECT_EQ(nullptr, s.ReadSpan(1));
        EXPECT_TRUE(s.IsFailed());
    }
    {
        // Failure is sticky, so each failing case needs a fresh stream.
        SerializeStream s(bytes, 4);
        EXPECT_EQ(nullptr, s.ReadSpan(-1));
        EXPECT_TRUE(s.IsFailed());
    }
    {
        SerializeStream empty;
        // Nothing was written, yet the empty span is not null. Callers can therefore take null
        // from ReadSpan as failure, whereas ReadBytes treats a count of 0 as an error.
        EXPECT_NE(nullptr, empty.ReadSpan(0));
        uint8_t b = 0;
        EXPECT_FALSE(empty.ReadBytes(&b, 0));  // a count below 1 fails
        EXPECT_TRUE(empty.IsFailed());
    }
}

TEST(PacketFrame, HeaderIsDestinationThenGroup) {
    SerializeStream s;
    // 16777216 is 0x01000000, so its only nonzero byte comes last on the wire. Swapped fields or a
    // reversed byte order would change the expected bytes.
    wl::WritePacketHeader(s, 16777216, 2);
    wl::WriteInt32(s, 4136);
    EXPECT_EQ(wltest::Bytes({0, 0, 0, 1, 2, 0, 0, 0, 0x28, 0x10, 0, 0}),
              wltest::Contents(s.AsHandle()));
    int32_t dest = 0;
    int32_t group = 0;
    EXPECT_TRUE(wl::ReadPacketHeader(s, &dest, &group));
    EXPECT_EQ(16777216, dest);
    EXPECT_EQ(2, group);
    EXPECT_EQ(4136, wl::ReadInt32(s));
    // Reading past the end yields 0, which could also be a real value. Only IsFailed tells the two
    // apart.
    EXPECT_EQ(0, wl::ReadInt32(s));
    EXPECT_TRUE(s.IsFailed());
}

TEST(PacketFrame, ShortHeaderFailsAndLeavesOutputs) {
    Wire w;
    // This makes 4 + 3 = 7 bytes, one short of the 8-byte header. The destination alone could be
    // read, but neither output may change unless both fields are there.
    w.I32(5).List({1, 2, 3});
    wltest::ReadStream r(w);
    int32_t dest = -1;
    int32_t group = -1;
    EXPECT_FALSE(wl::ReadPacketHeader(r.Stream(), &dest, &group));
    EXPECT_EQ(-1, dest);
    EXPECT_EQ(-1, group);
}

TEST(ValueCodec, CountsThatTheRestCannotHoldFail) {
    // A count passes when count * elementBytes fits in the trailing bytes minus the reserved ones:
    // 2 * 16 = 32 fits in 32, 3 * 16 = 48 doesn't. A rejected count is returned as 0, just like a
    // genuine 0, so the fails column is needed to separate them.
    struct Case {
        int32_t count;
        uint32_t elementBytes;
        int32_t trailing;
        int64_t reserved;
        uint32_t expected;
        bool fails;
    };
    const Case cases[] = {
        {2, 16, 32, 0, 2, false},
        {3, 16, 32, 0, 0, true},
        {2, 16, 32, 16, 0, true},  // 16 of the 32 bytes belong to an outer element
        {0, 16, 0, 0, 0, false},
        {-1, 16, 64, 0, 0, true},
        {0x10000000, 16, 16, 0, 0, true},  // 16 * count wraps to 0 in 32 bits
        {0x40000000, 4, 16, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Wire w;
        w.I32(c.count).Zeros(static_cast<size_t>(c.trailing));
        wltest::ReadStream r(w);
        EXPECT_EQ(c.expected, wl::ReadBoundedCount(r.Stream(), c.elementBytes, c.reserved));
        EXPECT_EQ(c.fails, r.Failed());
    }
    SerializeStream empty;
    EXPECT_EQ(0u, wl::ReadBoundedCount(empty, 16, 0));
    EXPECT_TRUE(empty.IsFailed());
}

TEST(ValueCodec, Utf16StringsUseTwoByteUnitsOnEveryPlatform) {
    SerializeStream s;
    const std::u16string text = u"h\u00e9!";
    // The prefix counts 16-bit units, not bytes: 3 is followed by 6 bytes, with no terminator.
    wl::WriteUtf16String(s, text);
    EXPECT_EQ(wltest::Bytes({3, 0, 0, 0, 'h', 0, 0xe9, 0, '!', 0}), wltest::Contents(s.AsHandle()));
    std::u16string back;
    wl::ReadUtf16String(s, back);
    EXPECT_EQ(text, back);
}

TEST(SerializeStream, BorrowedBytesAreReadInPlaceAndCopiedOnWrite) {
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The stream points into the caller's array until a write makes it copy, so the array has to
    // outlive that use.
    SerializeStream s = SerializeStream::Borrow(bytes, 8);
    EXPECT_EQ(bytes, s.GetData());
    EXPECT_EQ(8, s.GetSize());
    EXPECT_EQ(8, s.GetCapacity());
    uint32_t first = 0;
    ASSERT_TRUE(s.ReadBytes(&first, 4));
    EXPECT_EQ(0x04030201u, first);

    const uint8_t more[2] = {9, 10};
    s.WriteBytes(more, 2);
    EXPECT_NE(bytes, s.GetData());
    EXPECT_EQ(10, s.GetSize());
    EXPECT_EQ(12, s.GetCapacity());  // as for a copy: 8 + 8 / 2
    EXPECT_EQ((wltest::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
              wltest::Bytes(s.GetData(), s.GetData() + s.GetSize()));
    EXPECT_EQ(5, bytes[4]);
    uint8_t rest[6] = {};
    // The read position survives the move to the new block: 4 bytes were consumed before the
    // write, so this returns the 4 old ones left and the 2 new ones.
    ASSERT_TRUE(s.ReadBytes(rest, 6));
    EXPECT_EQ((wltest::Bytes{5, 6, 7, 8, 9, 10}), wltest::Bytes(rest, rest + 6));

    // A size of zero or below gives a stream without data, even though the pointer is valid.
    for (int32_t size : {0, -1}) {
        SerializeStream empty = SerializeStream::Borrow(bytes, size);
        EXPECT_EQ(nullptr, empty.GetData());
        EXPECT_FALSE(empty.ReadBytes(&first, 1));
    }
    SerializeStream none = SerializeStream::Borrow(nullptr, 5);
    EXPECT_EQ(0, none.GetSize());
}

// Large blocks come back from a cache at a rounded size; what a stream
// reports and holds must not depend on which block it got.
TEST(SerializeStream, ReusedLargeBlocksKeepTheGrowthRuleAndContent) {
    std::vector<int32_t> firstCapacities;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        SerializeStream s;
        std::vector<int32_t> capacities;
        std::vector<uint8_t> chunk(40000);
        for (uint32_t i = 0; i < 40; ++i) {
            // The fill value shifts by one with each run, so bytes left in a reused block from the
            // previous run would not match.
            std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(i + run));
            s.WriteBytes(chunk.data(), static_cast<int32_t>(chunk.size()));
            capacities.push_back(s.GetCapacity());
        }
        if (run == 0) firstCapacities = capacities;
        EXPECT_EQ(firstCapacities, capacities);
        ASSERT_EQ(1600000, s.GetSize());
        for (uint32_t i = 0; i < 40; ++i)
            ASSERT_EQ(static_cast<uint8_t>(i + run), s.GetData()[i * 40000 + 39999]) << i;
    }
}

TEST(BufferCache, ReusesBlocksOfAboutTheSizeWithinItsBudget) {
    using wl::BufferCache;
    size_t size = 0;
    uint8_t* block = BufferCache::Take(100 * 1024, &size);
    ASSERT_NE(nullptr, block);
    EXPECT_GE(size, 100u * 1024);
    BufferCache::Give(block, size);
    size_t again = 0;
    // 90 KiB is less than the block's size but more than half of it, so the same block comes back
    // with its full size. That reported size, not the requested one, is what Give is passed.
    uint8_t* reused = BufferCache::Take(90 * 1024, &again);
    EXPECT_EQ(block, reused);
    EXPECT_EQ(size, again);
    BufferCache::Give(reused, again);
    // Not for a request of more than the block, nor of less than half of it.
    size_t other = 0;
    uint8_t* bigger = BufferCache::Take(size + 1, &other);
    EXPECT_NE(block, bigger);
    BufferCache::Give(bigger, other);
    uint8_t* smaller = BufferCache::Take(size / 2 - 4096, &other);
    EXPECT_NE(block, smaller);
    BufferCache::Give(smaller, other);
    // Small blocks are the heap's: exactly the size asked for.
    uint8_t* small = BufferCache::Take(100, &other);
    EXPECT_EQ(100u, other);
    BufferCache::Give(small, other);

    std::vector<std::pair<uint8_t*, size_t>> held;
    // All twelve 6 MiB blocks are held at once, so none can serve a later Take. Returning them
    // together then tests the upper limit, and the lower check shows that the cache really keeps
    // blocks.
    for (int i = 0; i < 12; ++i) {
        held.emplace_back(nullptr, 0);
        held.back().first = BufferCache::Take(6u << 20, &held.back().second);
        ASSERT_NE(nullptr, held.back().first);
    }
    for (auto& h : held) BufferCache::Give(h.first, h.second);
    EXPECT_LE(BufferCache::KeptBytes(), BufferCache::kBudget);
    EXPECT_GE(BufferCache::KeptBytes(), BufferCache::kBudget / 2);
}
