#include <gtest/gtest.h>

#include <cstdint>

#include "serialize/SerializeStream.h"

using wl::SerializeStream;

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
