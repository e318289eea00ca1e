// The exported family, called through the DLL: byte layouts, short reads,
// strings and BSTRs, and the NULL handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "SerializeHandle.h"
#include "WireBytes.h"
#include "workerlink/serialize.h"

using wltest::Bytes;
using wltest::Handle;
using wltest::Contents;
using wltest::IsFailed;
using wltest::ReadStream;
using wltest::Wire;

namespace {

// Writes one value, compares its bytes and reads it back, then repeats the read with the last byte
// missing. T is named by the caller because literals would pick the wrong overload: 0xFE alone is
// an int.
template <typename T>
void CheckFixed(const char* name, const T& value, const Bytes& expected) {
    SCOPED_TRACE(name);
    Handle h;
    ASSERT_NE(nullptr, h.Get());
    EXPECT_TRUE(WriteSerialize(h.Get(), value));
    EXPECT_EQ(expected, Contents(h.Get()));
    T back;
    // The fill differs from the values tested, so a read that stores nothing or only part of the
    // value shows up in the comparison.
    std::memset(&back, 0x5A, sizeof(back));
    EXPECT_TRUE(ReadSerialize(h.Get(), back));
    EXPECT_EQ(0, std::memcmp(&value, &back, sizeof(T)));
    EXPECT_FALSE(IsFailed(h.Get()));

    // One byte short: the read reports success, keeps the output and fails
    // the stream.
    Bytes shortBytes(expected.begin(), expected.end() - 1);
    ReadStream r(shortBytes);
    T kept;
    std::memset(&kept, 0x5A, sizeof(kept));
    T sentinel = kept;
    // The return value only tells that there was a handle. Whether the bytes were there has to be
    // asked of the stream.
    EXPECT_TRUE(ReadSerialize(r.Handle(), kept));
    EXPECT_EQ(0, std::memcmp(&sentinel, &kept, sizeof(T)));
    EXPECT_TRUE(r.Failed());
}

}  // namespace

TEST(SerializeExports, FixedWidthLayouts) {
    // Numbers travel with the low byte first, so 0x1234 becomes 34 12. 1.0f is 0x3F800000 and its
    // two zero bytes lead; 640 is 0x280 and becomes 80 02 00 00.
    CheckFixed<char>("char", 'A', {0x41});
    CheckFixed<unsigned char>("unsigned char", 0xFE, {0xFE});
    CheckFixed<bool>("bool", true, {1});
    CheckFixed<short>("short", -2, {0xFE, 0xFF});
    CheckFixed<unsigned short>("unsigned short", 0x1234, {0x34, 0x12});
    CheckFixed<wchar_t>("wchar_t", L'\x20AC', {0xAC, 0x20});
    CheckFixed<int>("int", -2, {0xFE, 0xFF, 0xFF, 0xFF});
    CheckFixed<unsigned int>("unsigned int", 0x01020304u, {4, 3, 2, 1});
    CheckFixed<long>("long", 0x7FFFFFFFL, {0xFF, 0xFF, 0xFF, 0x7F});
    CheckFixed<unsigned long>("unsigned long", 0x80000000UL, {0, 0, 0, 0x80});
    CheckFixed<float>("float", 1.0f, {0, 0, 0x80, 0x3F});
    CheckFixed<double>("double", -2.0, {0, 0, 0, 0, 0, 0, 0, 0xC0});
    CheckFixed<unsigned __int64>("unsigned __int64", 0x0102030405060708ULL,
                                 {8, 7, 6, 5, 4, 3, 2, 1});
    CheckFixed<POINT>("POINT", POINT{1, -1}, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    CheckFixed<SIZE>("SIZE", SIZE{640, 480}, {0x80, 2, 0, 0, 0xE0, 1, 0, 0});
    CheckFixed<RECT>("RECT", RECT{1, 2, 3, 4},
                     {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
}

TEST(SerializeExports, MixedValuesRoundTripOnOneHandle) {
    Handle h;
    const int i = 42;
    const double d = 3.25;
    const RECT rc = {-1, -2, 30, 40};
    WriteSerialize(h.Get(), i);
    WriteSerialize(h.Get(), d);
    WriteSerialize(h.Get(), rc);
    // 4 bytes for the int, 8 for the double and 16 for the RECT, with no padding between them.
    EXPECT_EQ(28u, Contents(h.Get()).size());
    int ri = 0;
    double rd = 0;
    RECT rr = {};
    // The bytes carry no type marks, so the reads must follow the order and types of the writes.
    ReadSerialize(h.Get(), ri);
    ReadSerialize(h.Get(), rd);
    ReadSerialize(h.Get(), rr);
    EXPECT_EQ(42, ri);
    EXPECT_EQ(3.25, rd);
    EXPECT_TRUE(EqualRect(&rc, &rr));
    EXPECT_FALSE(IsFailed(h.Get()));
    // Exactly at the end: one byte more fails.
    unsigned char extra = 7;
    EXPECT_TRUE(ReadSerialize(h.Get(), extra));
    EXPECT_EQ(7, extra);
    EXPECT_TRUE(IsFailed(h.Get()));
}

TEST(SerializeExports, ReadOnEmptyStreamFailsForGood) {
    Handle h;
    int v = 99;
    EXPECT_TRUE(ReadSerialize(h.Get(), v));
    EXPECT_EQ(99, v);
    EXPECT_TRUE(IsFailed(h.Get()));
    const int five = 5;
    // A failed read does not stop writing: the four bytes are appended and counted below.
    EXPECT_TRUE(WriteSerialize(h.Get(), five));
    EXPECT_EQ(4u, Contents(h.Get()).size());
    // The value is now in the stream, but the earlier failure still holds, so v keeps its 99.
    EXPECT_TRUE(ReadSerialize(h.Get(), v));
    EXPECT_EQ(99, v);
}

TEST(SerializeExports, SameWidthValuesShareTheirBytes) {
    Handle h;
    // POINT and SIZE are both two 4-byte numbers, so x arrives as cx and y as cy.
    const POINT pt = {640, -480};
    WriteSerialize(h.Get(), pt);
    SIZE size = {};
    ReadSerialize(h.Get(), size);
    EXPECT_EQ(640, size.cx);
    EXPECT_EQ(-480, size.cy);
    // Written after the first value was read: new bytes go to the end, while reading continues
    // from its own position. The bits of 1.5 are then seen as an integer.
    const double d = 1.5;
    WriteSerialize(h.Get(), d);
    unsigned __int64 bits = 0;
    ReadSerialize(h.Get(), bits);
    EXPECT_EQ(0x3FF8000000000000ULL, bits);
}

TEST(SerializeExports, BoolReadsAnyNonZeroByteAsTrue) {
    ReadStream r(Wire().List({2, 0}));
    bool a = false;
    bool b = true;
    ReadSerialize(r.Handle(), a);
    ReadSerialize(r.Handle(), b);
    // Looks at the stored byte itself. A bool holding 2 could still test as true, yet compare
    // unequal to another true.
    unsigned char rep = 0;
    std::memcpy(&rep, &a, 1);
    EXPECT_EQ(1, rep);
    EXPECT_FALSE(b);
}

TEST(SerializeExports, NarrowStrings) {
    Handle h;
    WriteSerialize(h.Get(), std::string());
    WriteSerialize(h.Get(), std::string("abc"));
    // The explicit length keeps the zero in the middle; built from the literal alone the string
    // would end after "a".
    WriteSerialize(h.Get(), std::string("a\0b", 3));
    EXPECT_EQ(Bytes({0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 3, 0, 0, 0, 'a', 0, 'b'}),
              Contents(h.Get()));
    // Starts with text, so reading the empty string has to replace it.
    std::string a = "x", b, c;
    ReadSerialize(h.Get(), a);
    ReadSerialize(h.Get(), b);
    ReadSerialize(h.Get(), c);
    EXPECT_EQ("", a);
    EXPECT_EQ("abc", b);
    EXPECT_EQ(std::string("a\0b", 3), c);
    EXPECT_FALSE(IsFailed(h.Get()));
}

TEST(SerializeExports, WideStrings) {
    Handle h;
    WriteSerialize(h.Get(), std::wstring(L"ab"));
    // The count is in 2-byte characters, 2 here, whereas a BSTR's length is in bytes.
    EXPECT_EQ(Bytes({2, 0, 0, 0, 'a', 0, 'b', 0}), Contents(h.Get()));
    std::wstring back;
    ReadSerialize(h.Get(), back);
    EXPECT_EQ(L"ab", back);
}

TEST(SerializeExports, StringCountsBeyondTheStreamKeepTheOutput) {
    struct Case {
        const char* name;
        uint32_t count;
        size_t trailing;
    };
    // 0x80000000 code units are 2^32 bytes: a 32-bit 2n would be 0.
    const Case cases[] = {{"one more", 3, 4}, {"2n wraps", 0x80000000u, 4},
                          {"huge", 0xFFFFFFFFu, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.U32(c.count).Zeros(c.trailing);
        ReadStream wide(w);
        std::wstring ws = L"keep";
        ReadSerialize(wide.Handle(), ws);
        EXPECT_EQ(L"keep", ws);
        EXPECT_TRUE(wide.Failed());

        Wire n;
        // Three narrow characters would fit in the 4 bytes used for the wide case, so only 2 are
        // given here to keep the count one too large.
        n.U32(c.count).Zeros(c.count == 3 ? 2 : c.trailing);
        ReadStream narrow(n);
        std::string s = "keep";
        ReadSerialize(narrow.Handle(), s);
        EXPECT_EQ("keep", s);
        EXPECT_TRUE(narrow.Failed());
    }
}

TEST(SerializeExports, BstrLayoutAndRoundTrip) {
    Handle h;
    BSTR abc = SysAllocString(L"abc");
    EXPECT_TRUE(WriteSerialize(h.Get(), abc));
    EXPECT_EQ(Bytes({6, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}), Contents(h.Get()));
    wchar_t* back = nullptr;
    EXPECT_TRUE(ReadSerialize(h.Get(), back));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(6u, SysStringByteLen(back));
    EXPECT_STREQ(L"abc", back);
    // The reader allocates the string, and the caller has to release it with SysFreeString.
    SysFreeString(back);
    SysFreeString(abc);
}

TEST(SerializeExports, NullBstrTravelsAsEmpty) {
    Handle h;
    wchar_t* const null = nullptr;
    EXPECT_TRUE(WriteSerialize(h.Get(), null));
    // A length of 0 and a 2-byte terminator. Null and empty look the same on the wire, so null
    // comes back as an allocated empty string; inside a VARIANT the two stay apart.
    EXPECT_EQ(Bytes(6, 0), Contents(h.Get()));
    wchar_t* back = nullptr;
    ReadSerialize(h.Get(), back);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0u, SysStringLen(back));
    SysFreeString(back);
}

TEST(SerializeExports, MalformedBstrs) {
    struct Case {
        const char* name;
        Wire wire;
        bool fails;
        std::wstring text;
    };
    // The reader needs L + 2 bytes. In 32 bits 0xFFFFFFFF + 2 is 1 and 0xFFFFFFFE + 2 is 0, and
    // both would seem to fit. An odd length of 3 takes 5 bytes, and the half character at its end
    // is dropped.
    const Case cases[] = {
        {"L + 2 wraps", Wire().U32(0xFFFFFFFFu).Zeros(8), true, L""},
        {"L + 2 reaches 2^32", Wire().U32(0xFFFFFFFEu).Zeros(8), true, L""},
        {"terminator missing", Wire().U32(4).List({'a', 0, 'b', 0}), true, L""},
        {"length missing", Wire().List({4, 0}), true, L""},
        {"cut at a zero unit", Wire().U32(6).List({'a', 0, 0, 0, 'c', 0, 0, 0}), false, L"a"},
        // A terminator that is not zero does not extend the text past L.
        {"non-zero terminator", Wire().U32(2).List({'a', 0, 'z', 0}), false, L"a"},
        {"odd length", Wire().U32(3).List({'a', 0, 'b', 0, 0}), false, L"a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStream r(c.wire);
        // A made-up address that must be neither freed nor left in place. On failure the output
        // becomes null, unlike std::string, which keeps its old text.
        wchar_t* out = reinterpret_cast<wchar_t*>(0x1234);
        EXPECT_TRUE(ReadSerialize(r.Handle(), out));
        EXPECT_EQ(c.fails, r.Failed());
        if (c.fails) {
            EXPECT_EQ(nullptr, out);
        } else {
            ASSERT_NE(nullptr, out);
            // Compares by the BSTR's own length, so text left behind a zero character would be
            // noticed.
            EXPECT_EQ(c.text, std::wstring(out, SysStringLen(out)));
            // The whole announced length and the terminator are consumed even when the text is cut
            // earlier, so the next value starts where it should.
            EXPECT_EQ(0, r.Remaining());
            SysFreeString(out);
        }
    }
}

TEST(SerializeExports, NullHandleIsRefusedByEveryOverload) {
    // One variable for each overload, because its type decides which function is called.
    char c = 0;
    unsigned char uc = 0;
    short s = 0;
    unsigned short us = 0;
    int i = 0;
    unsigned int ui = 0;
    long l = 0;
    unsigned long ul = 0;
    float f = 0;
    double d = 0;
    unsigned __int64 u64 = 0;
    bool b = false;
    wchar_t wc = 0;
    POINT pt = {};
    SIZE sz = {};
    RECT rc = {};
    std::string str;
    std::wstring wstr;
    wchar_t* bstr = nullptr;
    VARIANT var;
    VariantInit(&var);
    DISPPARAMS dp = {};
    // The cast on the BSTR entry makes the pointer const, to match the overload that writes one.
    const bool writes[] = {
        WriteSerialize(nullptr, c),   WriteSerialize(nullptr, uc),  WriteSerialize(nullptr, s),
        WriteSerialize(nullptr, us),  WriteSerialize(nullptr, i),   WriteSerialize(nullptr, ui),
        WriteSerialize(nullptr, l),   WriteSerialize(nullptr, ul),  WriteSerialize(nullptr, f),
        WriteSerialize(nullptr, d),   WriteSerialize(nullptr, u64), WriteSerialize(nullptr, b),
        WriteSerialize(nullptr, wc),  WriteSerialize(nullptr, pt),  WriteSerialize(nullptr, sz),
        WriteSerialize(nullptr, rc),  WriteSerialize(nullptr, str), WriteSerialize(nullptr, wstr),
        WriteSerialize(nullptr, static_cast<wchar_t* const&>(bstr)),
        WriteSerialize(nullptr, var), WriteSerialize(nullptr, dp)};
    const bool reads[] = {
        ReadSerialize(nullptr, c),   ReadSerialize(nullptr, uc),  ReadSerialize(nullptr, s),
        ReadSerialize(nullptr, us),  ReadSerialize(nullptr, i),   ReadSerialize(nullptr, ui),
        ReadSerialize(nullptr, l),   ReadSerialize(nullptr, ul),  ReadSerialize(nullptr, f),
        ReadSerialize(nullptr, d),   ReadSerialize(nullptr, u64), ReadSerialize(nullptr, b),
        ReadSerialize(nullptr, wc),  ReadSerialize(nullptr, pt),  ReadSerialize(nullptr, sz),
        ReadSerialize(nullptr, rc),  ReadSerialize(nullptr, str), ReadSerialize(nullptr, wstr),
        ReadSerialize(nullptr, bstr), ReadSerialize(nullptr, var), ReadSerialize(nullptr, dp)};
    // 21 is the number of entries in both tables; a new overload needs an entry in each and a
    // higher limit here.
    for (size_t k = 0; k < 21; ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(writes[k]);
        EXPECT_FALSE(reads[k]);
    }
    // Destroying a null handle has to return without doing harm.
    DestroySerialize(nullptr);
}
