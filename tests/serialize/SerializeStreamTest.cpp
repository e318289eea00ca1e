// The stream, the portable codecs and the packet header, compiled from source.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "WireBytes.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

using wl::SerializeStream;
using wltest::Wire;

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
    EXPECT_EQ(nullptr, s.GetData());
    uint8_t block[600] = {};
    s.WriteBytes(block, 512);
    EXPECT_EQ(512, s.GetCapacity());
    s.WriteBytes(block, 1);
    EXPECT_EQ(768, s.GetCapacity());
    s.WriteBytes(block, 300);
    EXPECT_EQ(1152, s.GetCapacity());
    // More than half again: exactly what is needed.
    uint8_t big[2000] = {};
    s.WriteBytes(big, 2000);
    EXPECT_EQ(813 + 2000, s.GetCapacity());
    s.WriteBytes(block, 0);
    s.WriteBytes(block, -5);
    EXPECT_EQ(2813, s.GetSize());

    const uint8_t received[3] = {1, 2, 3};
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
    s.WriteBytes(bytes, 5);
    EXPECT_FALSE(s.ReadBytes(&b, 1));
    EXPECT_EQ(0xCC, b);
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
        SerializeStream s(bytes, 4);
        EXPECT_EQ(nullptr, s.ReadSpan(-1));
        EXPECT_TRUE(s.IsFailed());
    }
    {
        SerializeStream empty;
        EXPECT_NE(nullptr, empty.ReadSpan(0));
        uint8_t b = 0;
        EXPECT_FALSE(empty.ReadBytes(&b, 0));  // a count below 1 fails
        EXPECT_TRUE(empty.IsFailed());
    }
}

TEST(PacketFrame, HeaderIsDestinationThenGroup) {
    SerializeStream s;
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
    EXPECT_EQ(0, wl::ReadInt32(s));
    EXPECT_TRUE(s.IsFailed());
}

TEST(PacketFrame, ShortHeaderFailsAndLeavesOutputs) {
    Wire w;
    w.I32(5).List({1, 2, 3});
    wltest::ReadStream r(w);
    int32_t dest = -1;
    int32_t group = -1;
    EXPECT_FALSE(wl::ReadPacketHeader(r.Stream(), &dest, &group));
    EXPECT_EQ(-1, dest);
    EXPECT_EQ(-1, group);
}

TEST(ValueCodec, CountsThatTheRestCannotHoldFail) {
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
    wl::WriteUtf16String(s, text);
    EXPECT_EQ(wltest::Bytes({3, 0, 0, 0, 'h', 0, 0xe9, 0, '!', 0}), wltest::Contents(s.AsHandle()));
    std::u16string back;
    wl::ReadUtf16String(s, back);
    EXPECT_EQ(text, back);
}
