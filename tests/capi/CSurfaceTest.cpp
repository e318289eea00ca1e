// The C surface through the DLL: each C writer gives the bytes of the C++
// overload of its type, each C reader reads them back, and on every
// truncation of them fails the stream and gives what the C++ reader gives;
// refusals; the message object as the session tables see it.
#include <gtest/gtest.h>

#include <windows.h>

#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workerlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stream from CreateSerialize, destroyed with the object.
class Stream {
public:
    Stream() : h_(CreateSerialize()) {}
    explicit Stream(const Bytes& bytes) : Stream() {
        for (uint8_t b : bytes) WriteSerialize(h_, static_cast<unsigned char>(b));
    }
    ~Stream() { DestroySerialize(h_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void* Get() const { return h_; }

private:
    void* h_;
};

// Everything left to read, byte by byte through the public family.
Bytes Drain(void* h) {
    Bytes bytes;
    for (;;) {
        unsigned char b = 0;
        ReadSerialize(h, b);
        if (IsSerializeFailed(h)) return bytes;
        bytes.push_back(b);
    }
}

std::string Hex(const void* p, size_t n) {
    std::string s;
    char digits[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<const uint8_t*>(p)[i]);
        s += digits;
    }
    return s;
}

template <typename T>
std::string HexOf(const T& value) {
    return Hex(&value, sizeof(T));
}

std::string Narrow(const wchar_t* text, size_t count) {
    return text == nullptr ? "<none>" : Hex(text, count * 2);
}

std::string Describe(const VARIANT& v) {
    std::string s = "vt" + std::to_string(V_VT(&v)) + ":";
    if (V_VT(&v) == VT_BSTR) return s + Narrow(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
    if (V_VT(&v) == (VT_ARRAY | VT_VARIANT)) {
        SAFEARRAY* array = V_ARRAY(&v);
        if (array == nullptr) return s + "<none>";
        const VARIANT* items = static_cast<const VARIANT*>(array->pvData);
        s += "[";
        for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) s += Describe(items[i]) + ",";
        return s + "]";
    }
    return s + Hex(&v, 16);
}

std::string Describe(const DISPPARAMS& p) {
    std::string s = std::to_string(p.cArgs) + " args:";
    for (UINT i = 0; p.rgvarg != nullptr && i < p.cArgs; ++i) s += Describe(p.rgvarg[i]) + ",";
    s += " " + std::to_string(p.cNamedArgs) + " named:";
    for (UINT i = 0; p.rgdispidNamedArgs != nullptr && i < p.cNamedArgs; ++i)
        s += std::to_string(p.rgdispidNamedArgs[i]) + ",";
    return s;
}

// A read's result and what the output holds afterwards.
struct Read {
    bool result;
    std::string value;
};

// One wire type: the C writer and the C++ overload with the same value, and
// both readers, each starting from the same sentinel output and describing
// what it holds afterwards (a failed string read: "<none>" for both, the C
// reader's NULL and the C++ reader's untouched string).
struct Row {
    const char* name;
    size_t size;  // bytes of the value
    std::function<bool(void*)> writeC;
    std::function<void(void*)> writeCpp;
    std::function<Read(void*)> readC;
    std::function<std::string(void*)> readCpp;
};

template <typename C, typename Cpp>
Row Fixed(const char* name, bool (*writeC)(void*, C), bool (*readC)(void*, C*), C value,
          Cpp cppValue) {
    static_assert(sizeof(C) == sizeof(Cpp), "one width");
    return Row{name,
               sizeof(C),
               [=](void* h) { return writeC(h, value); },
               [=](void* h) { WriteSerialize(h, cppValue); },
               [=](void* h) {
                   C out;
                   std::memset(&out, 0x5A, sizeof(out));
                   const bool result = readC(h, &out);
                   return Read{result, HexOf(out)};
               },
               [=](void* h) {
                   Cpp out;
                   std::memset(&out, 0x5A, sizeof(out));
                   ReadSerialize(h, out);
                   return HexOf(out);
               }};
}

template <typename T>
Row Struct(const char* name, bool (*writeC)(void*, const T*), bool (*readC)(void*, T*), T value) {
    return Row{name,
               sizeof(T),
               [=](void* h) { return writeC(h, &value); },
               [=](void* h) { WriteSerialize(h, value); },
               [=](void* h) {
                   T out;
                   std::memset(&out, 0x5A, sizeof(out));
                   const bool result = readC(h, &out);
                   return Read{result, HexOf(out)};
               },
               [=](void* h) {
                   T out;
                   std::memset(&out, 0x5A, sizeof(out));
                   ReadSerialize(h, out);
                   return HexOf(out);
               }};
}

Row StringA(const char* name, std::string value) {
    return Row{name,
               4 + value.size(),
               [=](void* h) {
                   return WlWriteStringA(h, value.empty() ? nullptr : value.data(),
                                         static_cast<uint32_t>(value.size()));
               },
               [=](void* h) { WriteSerialize(h, value); },
               [](void* h) {
                   char* text = reinterpret_cast<char*>(1);
                   uint32_t count = 77;
                   const bool result = WlReadStringA(h, &text, &count);
                   if (!result) return Read{false, "<refused>"};
                   std::string seen = "<none>";
                   if (text != nullptr) {
                       // The buffer holds the count's chars and a terminator.
                       seen = text[count] == 0 ? Hex(text, count) : "<no terminator>";
                   } else if (count != 0) {
                       seen = "<count left>";
                   }
                   WlFree(text);
                   return Read{result, seen};
               },
               [](void* h) {
                   std::string out = "sentinel";
                   ReadSerialize(h, out);
                   return IsSerializeFailed(h) ? std::string("<none>")
                                               : Hex(out.data(), out.size());
               }};
}

Row StringW(const char* name, std::wstring value) {
    return Row{name,
               4 + 2 * value.size(),
               [=](void* h) {
                   return WlWriteStringW(h, value.empty() ? nullptr : value.data(),
                                         static_cast<uint32_t>(value.size()));
               },
               [=](void* h) { WriteSerialize(h, value); },
               [](void* h) {
                   wchar_t* text = reinterpret_cast<wchar_t*>(2);
                   uint32_t count = 77;
                   const bool result = WlReadStringW(h, &text, &count);
                   if (!result) return Read{false, "<refused>"};
                   std::string seen = "<none>";
                   if (text != nullptr)
                       seen = text[count] == 0 ? Narrow(text, count) : "<no terminator>";
                   else if (count != 0)
                       seen = "<count left>";
                   WlFree(text);
                   return Read{result, seen};
               },
               [](void* h) {
                   std::wstring out = L"sentinel";
                   ReadSerialize(h, out);
                   return IsSerializeFailed(h) ? std::string("<none>")
                                               : Narrow(out.data(), out.size());
               }};
}

Row Bstr(const char* name, const wchar_t* text) {
    return Row{name,
               text == nullptr ? 6 : 6 + 2 * std::wcslen(text),
               [=](void* h) {
                   BSTR value = text == nullptr ? nullptr : SysAllocString(text);
                   const bool result = WlWriteBstr(h, value);
                   SysFreeString(value);
                   return result;
               },
               [=](void* h) {
                   wchar_t* value = text == nullptr ? nullptr : SysAllocString(text);
                   WriteSerialize(h, value);
                   SysFreeString(value);
               },
               [](void* h) {
                   BSTR out = reinterpret_cast<BSTR>(2);
                   const bool result = WlReadBstr(h, &out);
                   if (!result) return Read{false, "<refused>"};
                   const std::string seen = Narrow(out, out == nullptr ? 0 : SysStringLen(out));
                   SysFreeString(out);
                   return Read{result, seen};
               },
               [](void* h) {
                   wchar_t* out = reinterpret_cast<wchar_t*>(2);
                   ReadSerialize(h, out);
                   const std::string seen = Narrow(out, out == nullptr ? 0 : SysStringLen(out));
                   SysFreeString(out);
                   return seen;
               }};
}

// A VARIANT that a row writes with both writers: a BSTR's pointer bits
// travel in its 8 value bytes, so both must write the same one.
struct HeldVariant {
    VARIANT value;
    explicit HeldVariant(VARIANT v) : value(v) {}
    ~HeldVariant() { VariantClear(&value); }
};

VARIANT Sentinel() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I2;
    V_I2(&v) = 0x5A5A;
    return v;
}

Row Variant(const char* name, size_t size, VARIANT value) {
    auto held = std::make_shared<HeldVariant>(value);
    return Row{name,
               size,
               [=](void* h) { return WlWriteVariant(h, &held->value); },
               [=](void* h) { WriteSerialize(h, held->value); },
               [](void* h) {
                   VARIANT out = Sentinel();
                   const bool result = WlReadVariant(h, &out);
                   const std::string seen = Describe(out);
                   VariantClear(&out);
                   return Read{result, seen};
               },
               [](void* h) {
                   VARIANT out = Sentinel();
                   ReadSerialize(h, out);
                   const std::string seen = Describe(out);
                   VariantClear(&out);
                   return seen;
               }};
}

VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

VARIANT Text(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(text);
    return v;
}

VARIANT ArrayOf(std::vector<VARIANT> items) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(items.size()), 0};
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&v) = SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        SafeArrayPutElement(V_ARRAY(&v), &i, &items[i]);
        VariantClear(&items[i]);
    }
    return v;
}

Row DispParams(const char* name, size_t size) {
    // Two arguments (a BSTR, an I4) and one named DISPID.
    struct Sample {
        VARIANT args[2];
        DISPID named[1];
        DISPPARAMS params;
        Sample() : args{Text(L"arg"), I4(-7)}, named{DISPID_PROPERTYPUT} {
            params = DISPPARAMS{args, named, 2, 1};
        }
        ~Sample() {
            for (VARIANT& v : args) VariantClear(&v);
        }
    };
    auto sample = std::make_shared<Sample>();
    return Row{name,
               size,
               [=](void* h) { return WlWriteDispParams(h, &sample->params); },
               [=](void* h) { WriteSerialize(h, sample->params); },
               [](void* h) {
                   DISPPARAMS out = {nullptr, nullptr, 0, 0};
                   const bool result = WlReadDispParams(h, &out);
                   const std::string seen = Describe(out);
                   WlClearDispParams(&out);
                   return Read{result, seen};
               },
               [](void* h) {
                   DISPPARAMS out = {nullptr, nullptr, 0, 0};
                   ReadSerialize(h, out);
                   const std::string seen = Describe(out);
                   for (UINT i = 0; i < out.cArgs; ++i) VariantClear(&out.rgvarg[i]);
                   delete[] out.rgvarg;
                   delete[] out.rgdispidNamedArgs;
                   return seen;
               }};
}

std::vector<Row> Rows() {
    return {
        // I8 and U8 are the 1-byte char overloads, not the int promotion
        // that the C++ signed char helper keeps.
        Fixed<int8_t, char>("I8", WlWriteI8, WlReadI8, -2, char(-2)),
        Fixed<uint8_t, unsigned char>("U8", WlWriteU8, WlReadU8, 0xFE, 0xFE),
        Fixed<int16_t, short>("I16", WlWriteI16, WlReadI16, -2, -2),
        Fixed<uint16_t, unsigned short>("U16", WlWriteU16, WlReadU16, 0x1234, 0x1234),
        Fixed<int32_t, int>("I32", WlWriteI32, WlReadI32, INT32_MIN, INT32_MIN),
        Fixed<uint32_t, unsigned int>("U32", WlWriteU32, WlReadU32, 0x80000001u, 0x80000001u),
        Fixed<int64_t, long long>("I64", WlWriteI64, WlReadI64, -2, -2),
        Fixed<uint64_t, unsigned __int64>("U64", WlWriteU64, WlReadU64, 0x0102030405060708ull,
                                          0x0102030405060708ull),
        Fixed<float, float>("F32", WlWriteF32, WlReadF32, -1.5f, -1.5f),
        Fixed<double, double>("F64", WlWriteF64, WlReadF64, 1.0 / 3, 1.0 / 3),
        Fixed<bool, bool>("Bool", WlWriteBool, WlReadBool, true, true),
        Fixed<wchar_t, wchar_t>("WChar", WlWriteWChar, WlReadWChar, L'\x20AC', L'\x20AC'),
        Struct<POINT>("Point", WlWritePoint, WlReadPoint, POINT{1, -1}),
        Struct<SIZE>("Size", WlWriteSize, WlReadSize, SIZE{640, 480}),
        Struct<RECT>("Rect", WlWriteRect, WlReadRect, RECT{1, -2, 3, -4}),
        StringA("StringA", std::string("a\0b\xff", 4)),
        StringA("StringA empty", std::string()),
        StringW("StringW", std::wstring(L"h\u00e9\0\u20ac", 4)),
        StringW("StringW empty", std::wstring()),
        Bstr("Bstr", L"abc"),
        Bstr("Bstr NULL", nullptr),
        Variant("Variant I4", 16, I4(-3)),
        Variant("Variant BSTR", 16 + 4 + 10 + 2, Text(L"hello")),
        Variant("Variant array", 16 + 4 + 16 + (16 + 4 + 2 + 2) + (16 + 4 + 16),
                ArrayOf({I4(7), Text(L"x"), ArrayOf({I4(-1)})})),
        DispParams("DispParams", 4 + (16 + 4 + 6 + 2) + 16 + 4 + 4),
    };
}

TEST(CSurface, WritesTheBytesOfTheCppOverloadAndReadsThemBack) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        Stream c;
        Stream cpp;
        EXPECT_TRUE(row.writeC(c.Get()));
        row.writeCpp(cpp.Get());
        const Bytes bytes = Drain(c.Get());
        EXPECT_EQ(Drain(cpp.Get()), bytes);
        EXPECT_EQ(row.size, bytes.size());

        Stream whole(bytes);
        Stream wholeCpp(bytes);
        const Read read = row.readC(whole.Get());
        EXPECT_TRUE(read.result);
        EXPECT_FALSE(IsSerializeFailed(whole.Get()));
        EXPECT_EQ(row.readCpp(wholeCpp.Get()), read.value);
        EXPECT_TRUE(Drain(whole.Get()).empty()) << "the read stopped short";

        // Every truncation: true, the stream failed, and the output as the
        // C++ reader leaves it.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            SCOPED_TRACE("first " + std::to_string(cut) + " bytes");
            const Bytes head(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
            Stream shortC(head);
            Stream shortCpp(head);
            const Read cutRead = row.readC(shortC.Get());
            EXPECT_TRUE(cutRead.result);
            EXPECT_TRUE(IsSerializeFailed(shortC.Get()));
            EXPECT_EQ(row.readCpp(shortCpp.Get()), cutRead.value);
        }
    }
}

TEST(CSurface, RefusesANullStreamWithTheHandleError) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(row.writeC(nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(row.readC(nullptr).result);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
}

TEST(CSurface, RefusesNullValuesWithoutTouchingTheStream) {
    Stream s;
    WlWriteI32(s.Get(), 5);
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"WritePoint", [&] { return WlWritePoint(s.Get(), nullptr); }},
        {"WriteSize", [&] { return WlWriteSize(s.Get(), nullptr); }},
        {"WriteRect", [&] { return WlWriteRect(s.Get(), nullptr); }},
        {"WriteVariant", [&] { return WlWriteVariant(s.Get(), nullptr); }},
        {"WriteDispParams", [&] { return WlWriteDispParams(s.Get(), nullptr); }},
        {"WriteStringA with a count", [&] { return WlWriteStringA(s.Get(), nullptr, 1); }},
        {"WriteStringW with a count", [&] { return WlWriteStringW(s.Get(), nullptr, 1); }},
        {"ReadI32", [&] { return WlReadI32(s.Get(), nullptr); }},
        {"ReadBool", [&] { return WlReadBool(s.Get(), nullptr); }},
        {"ReadRect", [&] { return WlReadRect(s.Get(), nullptr); }},
        {"ReadStringA", [&] { return WlReadStringA(s.Get(), nullptr, nullptr); }},
        {"ReadStringW", [&] { return WlReadStringW(s.Get(), nullptr, nullptr); }},
        {"ReadBstr", [&] { return WlReadBstr(s.Get(), nullptr); }},
        {"ReadVariant", [&] { return WlReadVariant(s.Get(), nullptr); }},
        {"ReadDispParams", [&] { return WlReadDispParams(s.Get(), nullptr); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(call.second());
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    // Nothing was written or read: the one int32 is there, and no more.
    EXPECT_EQ((Bytes{5, 0, 0, 0}), Drain(s.Get()));
}

TEST(CSurface, StringReadersGiveTerminatedCopiesTheCountMayBeLeftOut) {
    Stream s;
    WlWriteStringA(s.Get(), "abc", 3);
    WlWriteStringW(s.Get(), L"de", 2);
    char* a = nullptr;
    wchar_t* w = nullptr;
    EXPECT_TRUE(WlReadStringA(s.Get(), &a, nullptr));
    EXPECT_TRUE(WlReadStringW(s.Get(), &w, nullptr));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ(L"de", w);
    // Task memory: CoTaskMemFree may free it as WlFree does.
    WlFree(a);
    CoTaskMemFree(w);
    WlFree(nullptr);
    WlClearDispParams(nullptr);
}

// What a session table does with its `message` argument: it steps back to
// the IPCMessage and calls Write with the packet's stream.
Bytes WrittenByTable(void* arg) {
    IPCMessage* message =
        reinterpret_cast<IPCMessage*>(static_cast<char*>(arg) - sizeof(IPCMessage));
    Stream packet;
    EXPECT_TRUE(message->Write(packet.Get()));
    return Drain(packet.Get());
}

TEST(CSurface, AMessageIsWrittenAsItsIdAndFieldsEachTimeTheTableAsks) {
    void* message = WlCreateMessage(5001);
    ASSERT_NE(nullptr, message);
    void* body = WlMessageStream(message);
    ASSERT_NE(nullptr, body);
    EXPECT_TRUE(WlWriteI32(body, -1));
    EXPECT_TRUE(WlWriteStringA(body, "hi", 2));
    const Bytes expected = {0x89, 0x13, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'h', 'i'};
    void* arg = WlMessageArgOf(message);
    EXPECT_EQ(expected, WrittenByTable(arg));
    EXPECT_EQ(expected, WrittenByTable(arg));
    // Fields appended later go out with the next call.
    EXPECT_TRUE(WlWriteU8(body, 9));
    Bytes more = expected;
    more.push_back(9);
    EXPECT_EQ(more, WrittenByTable(arg));
    WlDestroyMessage(message);
}

TEST(CSurface, MessageCallsRefuseNull) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(nullptr, WlMessageStream(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0xdeadbeef);
    EXPECT_EQ(nullptr, WlMessageArgOf(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    WlDestroyMessage(nullptr);
}

}  // namespace
