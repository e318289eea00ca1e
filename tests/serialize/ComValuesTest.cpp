// VARIANT and DISPPARAMS through the exported family, including what a
// hostile peer can put into them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SerializeHandle.h"
#include "WireBytes.h"
#include "workerlink/serialize.h"

using wltest::Bytes;
using wltest::Handle;
using wltest::Contents;
using wltest::ReadStream;
using wltest::Wire;

namespace {

// A VARIANT that clears itself.
struct Var {
    VARIANT v;
    // Starts as VT_EMPTY, so the destructor has nothing to free if a test returns before the value
    // is filled in.
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    // A copied Var would hold the same BSTR or SAFEARRAY pointer as its source, and both
    // destructors would free it.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// Copies the 16 bytes that travel as a block: the type at offset 0, three reserved words from
// offset 2 and the 8 value bytes from offset 8.
Bytes BlockBytes(const VARIANT& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + 16);
}

// A one-dimensional VT_VARIANT array of VT_I4 values.
SAFEARRAY* MakeI4Array(LONG lower, const std::vector<LONG>& values) {
    // SAFEARRAYBOUND takes the element count first and the lower bound second.
    SAFEARRAYBOUND bound = {static_cast<ULONG>(values.size()), lower};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (size_t i = 0; i < values.size(); ++i) {
        VARIANT e;
        VariantInit(&e);
        V_VT(&e) = VT_I4;
        V_I4(&e) = values[i];
        // SafeArrayPutElement counts from the array's own lower bound: with lower 1 and values
        // {10, 20} the indices are 1 and 2.
        LONG index = lower + static_cast<LONG>(i);
        SafeArrayPutElement(array, &index, &e);
    }
    return array;
}

LONG Lower(SAFEARRAY* a) {
    // The preset stays if the call fails, so a null or broken array cannot pass for one whose
    // lower bound is 0.
    LONG v = -99;
    SafeArrayGetLBound(a, 1, &v);
    return v;
}

// An empty array has an upper bound one below its lower bound, which gives 0. If both calls fail
// the result is -99 - 0 + 1 = -98, so a null array is not mistaken for an empty one.
LONG Count(SAFEARRAY* a) {
    LONG lower = 0, upper = -99;
    SafeArrayGetLBound(a, 1, &lower);
    SafeArrayGetUBound(a, 1, &upper);
    return upper - lower + 1;
}

// Indexes the storage directly, so element 0 is the first one whatever the lower bound is. The
// array must hold VARIANTs, and the pointer lasts only as long as the array does.
VARIANT* Elements(SAFEARRAY* a) { return static_cast<VARIANT*>(a->pvData); }

// An object that stands in for whatever a peer's pointer bits might name:
// every call the clearing code could make through it is counted, any other
// aborts.
struct Trap {
    // A COM object begins with the pointer to its function table, so this has to be the first
    // member for a call through a Trap address to reach trapVtable.
    void** vtable;
};
// Shared by all the trap functions; a test sets it to 0 just before the call it wants to watch.
int trapCalls = 0;
HRESULT __stdcall TrapQueryInterface(void*, REFIID, void**) { ++trapCalls; return E_NOINTERFACE; }
ULONG __stdcall TrapAddRef(void*) { ++trapCalls; return 1; }
ULONG __stdcall TrapRelease(void*) { ++trapCalls; return 1; }
// With __stdcall the called function removes its arguments from the 32-bit stack, so the parameter
// count has to match the slot it fills: the object and one pointer here, the object and two
// pointers for the copy below.
HRESULT __stdcall TrapRecordOne(void*, void*) { ++trapCalls; return S_OK; }
HRESULT __stdcall TrapRecordCopy(void*, void*, void*) { ++trapCalls; return S_OK; }
// Fits any slot although it declares no parameters, because it never returns to a caller that
// would notice the stack.
void __stdcall TrapOther() { std::abort(); }
void* trapVtable[32];
Trap trap = {trapVtable};

// Fills the table and returns the trap's address as a VARIANT value. Every slot aborts first and
// the expected ones are replaced afterwards, so the loop has to come before the assignments. The
// address is repeated in both halves: 0x00403000 would give 0x0040300000403000.
uint64_t TrapBits() {
    for (void*& slot : trapVtable) slot = reinterpret_cast<void*>(&TrapOther);
    trapVtable[0] = reinterpret_cast<void*>(&TrapQueryInterface);
    trapVtable[1] = reinterpret_cast<void*>(&TrapAddRef);
    trapVtable[2] = reinterpret_cast<void*>(&TrapRelease);
    trapVtable[3] = reinterpret_cast<void*>(&TrapRecordOne);   // RecordInit
    trapVtable[4] = reinterpret_cast<void*>(&TrapRecordOne);   // RecordClear
    trapVtable[5] = reinterpret_cast<void*>(&TrapRecordCopy);  // RecordCopy
    // Both 4-byte slots of the value (pvRecord and pRecInfo for VT_RECORD).
    uint32_t p = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&trap));
    return (static_cast<uint64_t>(p) << 32) | p;
}

}  // namespace

TEST(ComValues, I4VariantIsItsSixteenBytes) {
    Handle h;
    VARIANT v;
    // The fill makes the 4 value bytes that VT_I4 does not use recognizable; the expected block
    // below shows that they are sent as they are.
    std::memset(&v, 0xEE, sizeof(v));
    V_VT(&v) = VT_I4;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    V_I4(&v) = 5;
    WriteSerialize(h.Get(), v);
    EXPECT_EQ(Bytes({3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}),
              Contents(h.Get()));
    Var back;
    ReadSerialize(h.Get(), back.v);
    EXPECT_EQ(VT_I4, V_VT(&back.v));
    EXPECT_EQ(5, V_I4(&back.v));
}

TEST(ComValues, BstrVariants) {
    Handle h;
    Var abc;
    V_VT(&abc.v) = VT_BSTR;
    V_BSTR(&abc.v) = SysAllocString(L"abc");
    // Needs no clearing, since it owns no string.
    VARIANT nullBstr;
    VariantInit(&nullBstr);
    V_VT(&nullBstr) = VT_BSTR;
    V_BSTR(&nullBstr) = nullptr;
    // Follows the null BSTR in the stream. If that variant wrote or consumed a string, tail would
    // not come back as 77.
    const int after = 77;
    WriteSerialize(h.Get(), abc.v);
    WriteSerialize(h.Get(), nullBstr);
    WriteSerialize(h.Get(), after);
    Bytes bytes = Contents(h.Get());
    // "abc" takes a 16-byte block, a 4-byte length, 6 bytes of text and a 2-byte terminator, 28 in
    // all. The null BSTR is its block alone, and the int adds 4.
    ASSERT_EQ(28u + 16u + 4u, bytes.size());
    // The length counts bytes and leaves out the terminator, so three characters give 6.
    EXPECT_EQ(Bytes({6, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}),
              Bytes(bytes.begin() + 16, bytes.begin() + 28));

    Var first, second;
    int tail = 0;
    ReadSerialize(h.Get(), first.v);
    ReadSerialize(h.Get(), second.v);
    ReadSerialize(h.Get(), tail);
    ASSERT_EQ(VT_BSTR, V_VT(&first.v));
    // The reader has to allocate its own string: both Vars free theirs, and a shared pointer would
    // be freed twice.
    EXPECT_NE(V_BSTR(&abc.v), V_BSTR(&first.v));
    EXPECT_STREQ(L"abc", V_BSTR(&first.v));
    EXPECT_EQ(VT_BSTR, V_VT(&second.v));
    EXPECT_EQ(nullptr, V_BSTR(&second.v));
    EXPECT_EQ(77, tail);
    EXPECT_FALSE(wltest::IsFailed(h.Get()));
}

TEST(ComValues, BstrVariantWhoseStringIsMissingGetsNull) {
    // The block arrives whole and announces a string, but the length says 100 bytes and only 4
    // follow. The pointer bits 0x12345678 must be replaced by null, or the Var destructor would
    // pass them to SysFreeString.
    ReadStream r(Wire().Block(VT_BSTR, 0x12345678).U32(100).Zeros(4));
    Var v;
    ReadSerialize(r.Handle(), v.v);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(VT_BSTR, V_VT(&v.v));
    EXPECT_EQ(nullptr, V_BSTR(&v.v));
}

// Both widths decide whether a BSTR follows from the low 4 value bytes alone:
// a 32-bit sender's upper 4 bytes are whatever its VARIANT held, and a 64-bit
// sender marks a string whose pointer has zero low bits as present.
TEST(ComValues, BstrPresenceIsTheLowFourValueBytes) {
    const struct {
        uint64_t value;
        bool present;
    } cases[] = {
        {0xFFFFFFFF00000000ull, false},
        {0x0000000100000000ull, false},
        {0x0000000000000001ull, true},
        {0xFFFFFFFF00000004ull, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        Wire wire;
        wire.Block(VT_BSTR, c.value);
        // A byte length of 2, then one character and its 2-byte terminator.
        if (c.present) wire.U32(2).List({'x', 0, 0, 0});
        // This block is only found at the right place if the reader took exactly the string's
        // bytes, or none when the string is absent.
        wire.Block(VT_I4, 9);
        ReadStream r(wire);
        Var text, after;
        ReadSerialize(r.Handle(), text.v);
        ReadSerialize(r.Handle(), after.v);
        EXPECT_FALSE(r.Failed());
        ASSERT_EQ(VT_BSTR, V_VT(&text.v));
        if (c.present) {
            EXPECT_STREQ(L"x", V_BSTR(&text.v));
        } else {
            EXPECT_EQ(nullptr, V_BSTR(&text.v));
        }
        EXPECT_EQ(VT_I4, V_VT(&after.v));
        EXPECT_EQ(9, V_I4(&after.v));
    }
}

TEST(ComValues, ArrayOfVariantsTravelsFromItsLowerBound) {
    Handle h;
    Var a;
    V_VT(&a.v) = VT_ARRAY | VT_VARIANT;
    // The lower bound of 1 is there to show that it is not sent: the array read back starts at 0.
    V_ARRAY(&a.v) = MakeI4Array(1, {10, 20});
    WriteSerialize(h.Get(), a.v);
    Bytes bytes = Contents(h.Get());
    // The outer block, the element count, and two VT_I4 elements of 16 bytes each.
    ASSERT_EQ(16u + 4u + 32u, bytes.size());
    EXPECT_EQ(Bytes({2, 0, 0, 0}), Bytes(bytes.begin() + 16, bytes.begin() + 20));
    EXPECT_EQ(Bytes({3, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0}),
              Bytes(bytes.begin() + 20, bytes.begin() + 32));

    Var back;
    ReadSerialize(h.Get(), back.v);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&back.v));
    SAFEARRAY* array = V_ARRAY(&back.v);
    ASSERT_NE(nullptr, array);
    EXPECT_NE(V_ARRAY(&a.v), array);
    EXPECT_EQ(1u, SafeArrayGetDim(array));
    EXPECT_EQ(0, Lower(array));
    ASSERT_EQ(2, Count(array));
    EXPECT_EQ(10, V_I4(&Elements(array)[0]));
    EXPECT_EQ(20, V_I4(&Elements(array)[1]));
}

TEST(ComValues, NestedArraysAndStringsRoundTrip) {
    Handle h;
    Var outer;
    V_VT(&outer.v) = VT_ARRAY | VT_VARIANT;
    SAFEARRAYBOUND bound = {2, 0};
    V_ARRAY(&outer.v) = SafeArrayCreate(VT_VARIANT, 1, &bound);
    // SafeArrayCreate zeroes the storage, so the elements are VT_EMPTY and can be filled in place.
    // The string and the inner array then belong to the outer array, and clearing outer frees the
    // whole tree.
    VARIANT* elements = Elements(V_ARRAY(&outer.v));
    V_VT(&elements[0]) = VT_BSTR;
    V_BSTR(&elements[0]) = SysAllocString(L"xy");
    V_VT(&elements[1]) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&elements[1]) = MakeI4Array(0, {7});
    WriteSerialize(h.Get(), outer.v);
    // 20 bytes for the outer block and count, 26 for the string element and 36 for the inner array
    // with its one value: 82 in all.
    EXPECT_EQ(16u + 4 + (16 + 4 + 4 + 2) + (16 + 4 + 16), Contents(h.Get()).size());

    Var back;
    ReadSerialize(h.Get(), back.v);
    EXPECT_FALSE(wltest::IsFailed(h.Get()));
    ASSERT_EQ(2, Count(V_ARRAY(&back.v)));
    VARIANT* got = Elements(V_ARRAY(&back.v));
    EXPECT_STREQ(L"xy", V_BSTR(&got[0]));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&got[1]));
    ASSERT_EQ(1, Count(V_ARRAY(&got[1])));
    EXPECT_EQ(7, V_I4(&Elements(V_ARRAY(&got[1]))[0]));
}

TEST(ComValues, EmptyNullAndInaccessibleArraysAreWrittenAsZeroElements) {
    Handle h;
    Var empty, null, locked;
    V_VT(&empty.v) = V_VT(&null.v) = V_VT(&locked.v) = VT_ARRAY | VT_VARIANT;
    // A real array with no elements, as opposed to the null pointer below it.
    V_ARRAY(&empty.v) = MakeI4Array(0, {});
    V_ARRAY(&null.v) = nullptr;
    // An array of another element size cannot be walked as VARIANTs.
    V_ARRAY(&locked.v) = SafeArrayCreateVector(VT_I4, 0, 3);
    WriteSerialize(h.Get(), empty.v);
    WriteSerialize(h.Get(), null.v);
    WriteSerialize(h.Get(), locked.v);
    // Each variant is a 16-byte block and a count of 0.
    EXPECT_EQ(3u * 20u, Contents(h.Get()).size());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        Var back;
        ReadSerialize(h.Get(), back.v);
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&back.v));
        // A null array does not come back as null: all three are read as allocated arrays without
        // elements.
        ASSERT_NE(nullptr, V_ARRAY(&back.v));
        EXPECT_EQ(0, Count(V_ARRAY(&back.v)));
    }
    EXPECT_FALSE(wltest::IsFailed(h.Get()));
}

TEST(ComValues, TruncatedArrayKeepsWhatArrived) {
    Wire w;
    // Room for three blocks, but the second one's string is cut short.
    w.Block(VT_ARRAY | VT_VARIANT, 0xDEADBEEF).I32(3).Block(VT_I4, 1).Block(VT_BSTR, 1).U32(100)
        .Zeros(12);
    // The count of 3 needs 48 bytes and exactly 48 follow it: two blocks, the string length and 12
    // zeros. The count is therefore accepted, and the failure comes only when the string asks for
    // 100 bytes with 12 left.
    ReadStream r(w);
    Var v;
    ReadSerialize(r.Handle(), v.v);
    EXPECT_TRUE(r.Failed());
    // The array keeps its announced size. The element being read when the stream failed has its
    // type but a null string, and the one after it was never filled.
    ASSERT_EQ(3, Count(V_ARRAY(&v.v)));
    VARIANT* e = Elements(V_ARRAY(&v.v));
    EXPECT_EQ(1, V_I4(&e[0]));
    EXPECT_EQ(VT_BSTR, V_VT(&e[1]));
    EXPECT_EQ(nullptr, V_BSTR(&e[1]));
    EXPECT_EQ(VT_EMPTY, V_VT(&e[2]));
}

TEST(ComValues, ElementCountsThatTheStreamCannotHoldFailBeforeAllocating) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // Each claims more elements than the remaining bytes could carry.
    const Case cases[] = {
        {"huge count", Wire().Block(VT_ARRAY | VT_VARIANT, 1).I32(0x7FFFFFFF).Zeros(64)},
        {"16n wraps", Wire().Block(VT_ARRAY | VT_VARIANT, 1).I32(0x10000001).Zeros(64)},
        {"negative", Wire().Block(VT_ARRAY | VT_VARIANT, 1).I32(-1).Zeros(64)},
        {"one block short", Wire().Block(VT_ARRAY | VT_VARIANT, 1).I32(3).Zeros(47)},
    };
    // In the wrapping case 16 * 0x10000001 is 0x100000010, which cut to 32 bits is 16 and would
    // seem to fit in 64 bytes. In the last case three blocks need 48 bytes and 47 are there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStream r(c.wire);
        Var v;
        ReadSerialize(r.Handle(), v.v);
        EXPECT_TRUE(r.Failed());
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&v.v));
        // A refused count still leaves an allocated, empty array behind the array type, so the
        // caller can ask for its bounds and clear it as usual.
        ASSERT_NE(nullptr, V_ARRAY(&v.v));
        EXPECT_EQ(0, Count(V_ARRAY(&v.v)));
    }
}

TEST(ComValues, NestedCountsCannotClaimTheSameBytesTwice) {
    // The outer array promises 2 elements; its first element then claims every
    // block that is left, although the second outer element needs 16 of them.
    Wire w;
    // After the inner count 48 bytes remain. Three inner elements would fit those exactly, but 16
    // bytes are owed to the second outer element, so at most 32 / 16 = 2 can be granted.
    w.Block(VT_ARRAY | VT_VARIANT).I32(2).Block(VT_ARRAY | VT_VARIANT).I32(3).Zeros(48);
    ReadStream r(w);
    Var v;
    ReadSerialize(r.Handle(), v.v);
    EXPECT_TRUE(r.Failed());
    // The outer count was valid when it was read, so the outer array keeps both elements; only the
    // inner one is emptied.
    ASSERT_EQ(2, Count(V_ARRAY(&v.v)));
    VARIANT* e = Elements(V_ARRAY(&v.v));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&e[0]));
    EXPECT_EQ(0, Count(V_ARRAY(&e[0])));

    // The same bytes with an honest inner count read completely.
    Wire ok;
    // Two inner elements take 32 of the 48 zero bytes and the second outer element takes the other
    // 16, which leaves nothing. A zero block reads as VT_EMPTY.
    ok.Block(VT_ARRAY | VT_VARIANT).I32(2).Block(VT_ARRAY | VT_VARIANT).I32(2).Zeros(48);
    ReadStream r2(ok);
    Var v2;
    ReadSerialize(r2.Handle(), v2.v);
    EXPECT_FALSE(r2.Failed());
    EXPECT_EQ(0, r2.Remaining());
}

TEST(ComValues, NestingIsBoundedAtThirtyTwoLevels) {
    // Builds arrays of one element inside each other, each costing 20 bytes, with a VT_I4 of 9 in
    // the innermost. Every count is backed by enough bytes, so only the depth can make the read
    // fail.
    auto nested = [](int levels) {
        Wire w;
        for (int i = 0; i < levels; ++i) w.Block(VT_ARRAY | VT_VARIANT).I32(1);
        w.Block(VT_I4, 9);
        return w;
    };
    {
        ReadStream r(nested(32));
        Var v;
        ReadSerialize(r.Handle(), v.v);
        EXPECT_FALSE(r.Failed());
        VARIANT* e = &v.v;
        // Each step goes from an array to its only element; after 32 steps e is the innermost
        // number.
        for (int i = 0; i < 32; ++i) e = Elements(V_ARRAY(e));
        EXPECT_EQ(9, V_I4(e));
    }
    {
        // One level more than the accepted depth has to fail the stream, although all of its bytes
        // are present.
        ReadStream r(nested(33));
        Var v;
        ReadSerialize(r.Handle(), v.v);
        EXPECT_TRUE(r.Failed());
    }
    {
        // Deep enough to exhaust the stack if every level recursed.
        ReadStream r(nested(200000));
        Var v;
        ReadSerialize(r.Handle(), v.v);
        EXPECT_TRUE(r.Failed());
    }
}

TEST(ComValues, WriterStopsAtTheNestingBoundOnASelfContainingArray) {
    Handle h;
    SAFEARRAYBOUND bound = {1, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    VARIANT* e = Elements(array);
    V_VT(&e[0]) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&e[0]) = array;  // refers to itself
    // A plain VARIANT, not a Var: it shares the array that is destroyed by hand below, and a
    // destructor would free it a second time.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&v) = array;
    WriteSerialize(h.Get(), v);
    // 32 levels of block + count 1, then the last block with a count of 0.
    EXPECT_EQ(32u * 20u + 20u, Contents(h.Get()).size());
    // The self-reference has to go first. SafeArrayDestroy clears each element, and this one would
    // send it back into the array it is already destroying.
    V_VT(&e[0]) = VT_EMPTY;
    SafeArrayDestroy(array);
}

TEST(ComValues, SelfContainedTypesArriveIntact) {
    // None of these types holds a pointer, so the reader can hand over the block byte for byte.
    const VARTYPE types[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4,  VT_R4,  VT_R8,  VT_CY,
                             VT_DATE,  VT_ERROR, VT_BOOL, VT_I1, VT_UI1, VT_UI2, VT_UI4,
                             VT_I8,    VT_UI8,  VT_INT, VT_UINT, VT_DECIMAL};
    for (VARTYPE vt : types) {
        SCOPED_TRACE(vt);
        Wire w;
        // The reserved words are filled too, because VT_DECIMAL keeps its scale, sign and high 32
        // bits there. Clearing them would change the number.
        w.U16(vt).U16(0x0102).U16(0x0304).U16(0x0506).U64(0x1122334455667788ULL);
        ReadStream r(w);
        VARIANT v;
        VariantInit(&v);
        ReadSerialize(r.Handle(), v);
        EXPECT_EQ(w.Get(), BlockBytes(v));
        EXPECT_EQ(0, r.Remaining());
    }
}

TEST(ComValues, ForeignPointersNeverReachTheCaller) {
    const VARTYPE types[] = {
        VT_DISPATCH, VT_UNKNOWN, VT_RECORD, VT_VARIANT, VT_BYREF | VT_I4,
        VT_BYREF | VT_BSTR, VT_BYREF | VT_VARIANT, VT_BYREF | VT_UNKNOWN,
        VT_BYREF | VT_DISPATCH, VT_BYREF | VT_RECORD, VT_BYREF | VT_DECIMAL,
        VT_ARRAY | VT_I4, VT_ARRAY | VT_BSTR, VT_ARRAY | VT_UNKNOWN, VT_ARRAY | VT_RECORD,
        VT_ARRAY | VT_BYREF | VT_VARIANT, VT_BYREF | VT_ARRAY | VT_VARIANT, VT_LPSTR,
        VT_LPWSTR, VT_PTR, VT_SAFEARRAY, VT_CARRAY, VT_USERDEFINED, VT_VOID, VT_HRESULT,
        VT_CLSID, VT_BLOB, VT_STREAM, VT_VECTOR | VT_I4, VT_VECTOR | VT_VARIANT,
        VT_RESERVED | VT_UNKNOWN, 0x7FFF, 0xFFFF};
    // Every value below carries the trap's address in both halves, so a pointer that got through
    // would lead to a counted call or an abort.
    const uint64_t bits = TrapBits();
    for (VARTYPE vt : types) {
        SCOPED_TRACE(vt);
        const int marker = 4242;
        Wire w;
        w.Block(vt, bits).I32(marker);
        ReadStream r(w);
        // Not a Var, so that a failed assertion below leaves without clearing a value that may
        // still hold the foreign address.
        VARIANT v;
        VariantInit(&v);
        ReadSerialize(r.Handle(), v);
        // No extra data is taken for these types.
        int next = 0;
        ReadSerialize(r.Handle(), next);
        // The marker comes right after the block; reading it intact shows that the reader looked
        // for no string or element count.
        EXPECT_EQ(marker, next);
        EXPECT_FALSE(r.Failed());
        // The type is kept as sent, even an unknown one, and only the value is blanked.
        ASSERT_EQ(vt, V_VT(&v));
        // Starts at 1 so that the zero compared below must come from the copied value bytes.
        uint64_t value = 1;
        std::memcpy(&value, reinterpret_cast<uint8_t*>(&v) + 8, 8);
        ASSERT_EQ(0u, value);
        // Counts from here, so the check covers VariantClear alone. Its result is ignored, since
        // it may reject some of these types.
        trapCalls = 0;
        VariantClear(&v);
        EXPECT_EQ(0, trapCalls);
    }
}

TEST(ComValues, VariantOnAFailedStreamIsLeftAlone) {
    // Three bytes cannot fill a 16-byte block. Without a whole block the output is not touched, so
    // the caller still owns its string and frees it at the end.
    ReadStream r(Wire().List({8, 0, 0}));
    BSTR mine = SysAllocString(L"mine");
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = mine;
    ReadSerialize(r.Handle(), v);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(VT_BSTR, V_VT(&v));
    EXPECT_EQ(mine, V_BSTR(&v));
    VariantClear(&v);
}

TEST(ComValues, DispParamsLayoutAndRoundTrip) {
    Handle h;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    V_VT(&args[0]) = VT_I4;
    V_I4(&args[0]) = 12;
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = SysAllocString(L"q");
    // DISPID_PROPERTYPUT is -3, which travels as FD FF FF FF.
    DISPID named[1] = {DISPID_PROPERTYPUT};
    // The fields are the arguments, the named ids, the argument count and the named count, while
    // on the wire each count comes directly before its array.
    DISPPARAMS dp = {args, named, 2, 1};
    WriteSerialize(h.Get(), dp);
    Bytes bytes = Contents(h.Get());
    // The argument count, a plain block, a block with its 8-byte string, the named count and one
    // id: 52 bytes.
    ASSERT_EQ(4u + 16 + (16 + 4 + 2 + 2) + 4 + 4, bytes.size());
    EXPECT_EQ(Bytes({2, 0, 0, 0}), Bytes(bytes.begin(), bytes.begin() + 4));
    EXPECT_EQ(Bytes({1, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF}), Bytes(bytes.end() - 8, bytes.end()));

    DISPPARAMS back = {};
    ReadSerialize(h.Get(), back);
    EXPECT_FALSE(wltest::IsFailed(h.Get()));
    ASSERT_EQ(2u, back.cArgs);
    ASSERT_NE(nullptr, back.rgvarg);
    EXPECT_EQ(12, V_I4(&back.rgvarg[0]));
    EXPECT_STREQ(L"q", V_BSTR(&back.rgvarg[1]));
    ASSERT_EQ(1u, back.cNamedArgs);
    EXPECT_EQ(DISPID_PROPERTYPUT, back.rgdispidNamedArgs[0]);
    // The caller owns what the reader allocated. VARIANT has no destructor, so each argument is
    // cleared before delete[] or its string would leak.
    VariantClear(&back.rgvarg[0]);
    VariantClear(&back.rgvarg[1]);
    delete[] back.rgvarg;
    delete[] back.rgdispidNamedArgs;
    VariantClear(&args[1]);
}

TEST(ComValues, DispParamsWithNoArgumentsOrNullArrays) {
    Handle h;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // Counts without arrays behind them must be written as 0, or the reader would look for
    // elements that were never sent.
    DISPPARAMS nullArrays = {nullptr, nullptr, 3, 2};
    WriteSerialize(h.Get(), none);
    WriteSerialize(h.Get(), nullArrays);
    // Two counts of 4 bytes for each of the two structures, all zero.
    EXPECT_EQ(Bytes(16, 0), Contents(h.Get()));
    for (int k = 0; k < 2; ++k) {
        // Leftover values that the reader must overwrite without following or freeing them; using
        // the address 1 would crash.
        DISPPARAMS back = {reinterpret_cast<VARIANT*>(1), reinterpret_cast<DISPID*>(1), 9, 9};
        ReadSerialize(h.Get(), back);
        EXPECT_EQ(0u, back.cArgs);
        EXPECT_EQ(nullptr, back.rgvarg);
        EXPECT_EQ(0u, back.cNamedArgs);
        EXPECT_EQ(nullptr, back.rgdispidNamedArgs);
    }
    EXPECT_FALSE(wltest::IsFailed(h.Get()));
}

TEST(ComValues, DispParamsCountsThatCannotBeHeld) {
    struct Case {
        const char* name;
        Wire wire;
        uint32_t args;
    };
    // Two arguments need 32 bytes and the short case has 31. For the named ids, 4 * 0x40000001 is
    // 0x100000004, which cut to 32 bits is 4 and would seem to fit in the 8 bytes left.
    const Case cases[] = {
        {"nothing", Wire(), 0},
        {"cArgs huge", Wire().U32(0xFFFFFFFFu).Zeros(64), 0},
        {"cArgs one short", Wire().U32(2).Block(VT_I4, 1).Zeros(15), 0},
        {"cNamedArgs huge", Wire().U32(1).Block(VT_I4, 1).U32(0x40000001u).Zeros(8), 1},
        {"cNamedArgs missing", Wire().U32(1).Block(VT_I4, 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStream r(c.wire);
        DISPPARAMS back = {reinterpret_cast<VARIANT*>(1), reinterpret_cast<DISPID*>(1), 9, 9};
        ReadSerialize(r.Handle(), back);
        EXPECT_TRUE(r.Failed());
        // Arguments read before the named count failed are kept, and they remain the caller's to
        // free.
        ASSERT_EQ(c.args, back.cArgs);
        if (c.args == 0) {
            EXPECT_EQ(nullptr, back.rgvarg);
        } else {
            EXPECT_EQ(1, V_I4(&back.rgvarg[0]));
        }
        EXPECT_EQ(0u, back.cNamedArgs);
        EXPECT_EQ(nullptr, back.rgdispidNamedArgs);
        // Enough for both outcomes: deleting null does nothing, and the one argument that can be
        // there is a VT_I4 with nothing to clear.
        delete[] back.rgvarg;
    }
}
