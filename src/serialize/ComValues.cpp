#include "serialize/ComValues.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

namespace wl {

static_assert(VT_ARRAY == kVtArray && VT_VARIANT == kVtVariant && VT_BSTR == kVtBstr,
              "automation type numbers");

// The wire block is the first 16 bytes of the VARIANT in memory: vt, the three
// reserved words and the 8 value bytes (a DECIMAL fills all 16). A 64-bit
// VARIANT is 24 bytes; its last 8 hold only VT_RECORD's second pointer, which
// means nothing in another process and never travels.
constexpr size_t kVariantValueOffset = 8;
static_assert(sizeof(VARIANT) == (sizeof(void*) == 4 ? 16 : 24), "VARIANT in memory");
#if defined(_WIN32)  // the native fuzz build's stand-in names its members otherwise
static_assert(offsetof(VARIANT, llVal) == kVariantValueOffset &&
                  offsetof(VARIANT, bstrVal) == kVariantValueOffset &&
                  offsetof(VARIANT, parray) == kVariantValueOffset &&
                  offsetof(VARIANT, decVal) == 0 && sizeof(DECIMAL) == kVariantBytes,
              "VARIANT wire block");
#endif

namespace {

// Whether a VT_BSTR block is followed by its string: the low 4 value bytes
// are non-zero. That is the 32-bit pointer itself, so a 64-bit writer makes
// them say the same about its wider pointer, and a 64-bit reader looks at
// nothing else (a 32-bit sender's upper 4 bytes are whatever its VARIANT held).
uint32_t BstrMarker(const unsigned char* block) {
    uint32_t low = 0;
    std::memcpy(&low, block + kVariantValueOffset, 4);
    return low;
}

void WriteVariantBlock(SerializeStream& stream, const VARIANT& value) {
    unsigned char block[kVariantBytes];
    std::memcpy(block, &value, kVariantBytes);
    if (V_VT(&value) == VT_BSTR && V_BSTR(&value) != nullptr && BstrMarker(block) == 0) {
        const uint32_t present = 1;
        std::memcpy(block + kVariantValueOffset, &present, 4);
    }
    stream.WriteBytes(block, kVariantBytes);
}

void WriteVariantAt(SerializeStream& stream, const VARIANT& value, int depth);

void WriteVariantArray(SerializeStream& stream, SAFEARRAY* array, int depth) {
    void* data = nullptr;
    if (array == nullptr || depth >= kMaxArrayNesting || array->cbElements != sizeof(VARIANT) ||
        FAILED(SafeArrayAccessData(array, &data))) {
        WriteFixed(stream, int32_t(0));
        return;
    }
    LONG lower = 0;
    LONG upper = -1;
    int64_t count = 0;
    if (SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) &&
        SUCCEEDED(SafeArrayGetUBound(array, 1, &upper)))
        count = static_cast<int64_t>(upper) - lower + 1;
    if (count < 0) count = 0;
    WriteFixed(stream, static_cast<int32_t>(count));
    const VARIANT* elements = static_cast<const VARIANT*>(data);
    for (int64_t i = 0; i < count; ++i) WriteVariantAt(stream, elements[i], depth + 1);
    SafeArrayUnaccessData(array);
}

void WriteVariantAt(SerializeStream& stream, const VARIANT& value, int depth) {
    WriteVariantBlock(stream, value);
    if (V_VT(&value) == VT_BSTR) {
        if (V_BSTR(&value) != nullptr) WriteBstr(stream, V_BSTR(&value));
    } else if (V_VT(&value) == (VT_ARRAY | VT_VARIANT)) {
        WriteVariantArray(stream, V_ARRAY(&value), depth);
    }
}

// Reads VARIANT blocks while keeping count of the bytes already promised to
// the elements of the arrays being read: an element count must fit in what
// the stream holds beyond those promises, so that everything allocated for a
// packet is bounded by the packet's own size, however the arrays nest.
class VariantReader {
public:
    explicit VariantReader(SerializeStream& stream) : stream(stream) {}

    void Read(VARIANT& value, int depth) {
        VARIANT block;
        std::memset(&block, 0, sizeof(block));
        if (!stream.ReadBytes(&block, kVariantBytes)) return;
        const VARTYPE vt = V_VT(&block);
        if (vt == VT_BSTR) {
            const bool present = BstrMarker(reinterpret_cast<const unsigned char*>(&block)) != 0;
            V_BSTR(&block) = present ? ReadBstr(stream) : nullptr;
        } else if (vt == (VT_ARRAY | VT_VARIANT)) {
            V_ARRAY(&block) = ReadArray(depth);
        } else if (!IsSelfContainedVarType(vt)) {
            // The sender's pointer bits: never hand them to the caller, whose
            // VariantClear would call through them.
            std::memset(&V_I8(&block), 0, sizeof(V_I8(&block)));
        }
        value = block;
    }

    // Elements that promise at least `count` more blocks at the cursor.
    void Reserve(uint32_t count) { reserved += int64_t(count) * kVariantBytes; }
    void ReleaseOne() { reserved -= kVariantBytes; }
    int64_t Reserved() const { return reserved; }

private:
    SAFEARRAY* ReadArray(int depth) {
        uint32_t count = 0;
        if (depth >= kMaxArrayNesting)
            stream.Fail();
        else
            count = ReadBoundedCount(stream, kVariantBytes, reserved);
        SAFEARRAYBOUND bound = {count, 0};
        SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
        if (array == nullptr) {
            stream.Fail();
            return nullptr;
        }
        if (count == 0) return array;
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) {
            stream.Fail();
            return array;
        }
        // The elements start as VT_EMPTY and each is read in place; those
        // that the stream does not hold stay VT_EMPTY.
        VARIANT* elements = static_cast<VARIANT*>(data);
        const int64_t outer = reserved;
        Reserve(count);
        for (uint32_t i = 0; i < count && !stream.IsFailed(); ++i) {
            ReleaseOne();
            Read(elements[i], depth + 1);
        }
        reserved = outer;
        SafeArrayUnaccessData(array);
        return array;
    }

    SerializeStream& stream;
    int64_t reserved = 0;
};

}  // namespace

void WriteBstr(SerializeStream& stream, const wchar_t* value) {
    if (value == nullptr) {
        WriteBstrBytes(stream, nullptr, 0);
        return;
    }
    WriteBstrBytes(stream, value, SysStringByteLen(const_cast<BSTR>(value)));
}

BSTR ReadBstr(SerializeStream& stream) {
    uint32_t units = 0;
    const uint8_t* text = ReadBstrBytes(stream, &units);
    if (text == nullptr) return nullptr;
    BSTR result = SysAllocStringLen(nullptr, units);
    if (result != nullptr && units != 0) std::memcpy(result, text, size_t(units) * 2);
    return result;
}

void WriteVariant(SerializeStream& stream, const VARIANT& value) {
    WriteVariantAt(stream, value, 0);
}

void ReadVariant(SerializeStream& stream, VARIANT& value) {
    VariantReader(stream).Read(value, 0);
}

void WriteDispParams(SerializeStream& stream, const DISPPARAMS& value) {
    const uint32_t args = value.rgvarg != nullptr ? value.cArgs : 0;
    WriteFixed(stream, args);
    for (uint32_t i = 0; i < args; ++i) WriteVariant(stream, value.rgvarg[i]);
    const uint32_t named = value.rgdispidNamedArgs != nullptr ? value.cNamedArgs : 0;
    WriteFixed(stream, named);
    for (uint32_t i = 0; i < named; ++i) WriteFixed(stream, value.rgdispidNamedArgs[i]);
}

void ReadDispParams(SerializeStream& stream, DISPPARAMS& value) {
    VariantReader reader(stream);
    uint32_t args = ReadBoundedCount(stream, kVariantBytes, 0);
    VARIANT* argArray = nullptr;
    if (args != 0) {
        argArray = new (std::nothrow) VARIANT[args];
        if (argArray == nullptr) {
            stream.Fail();
            args = 0;
        }
    }
    for (uint32_t i = 0; i < args; ++i) VariantInit(&argArray[i]);
    value.cArgs = args;
    value.rgvarg = argArray;
    reader.Reserve(args);
    for (uint32_t i = 0; i < args && !stream.IsFailed(); ++i) {
        reader.ReleaseOne();
        reader.Read(argArray[i], 0);
    }

    uint32_t named = ReadBoundedCount(stream, sizeof(DISPID), 0);
    DISPID* namedArray = nullptr;
    if (named != 0) {
        namedArray = new (std::nothrow) DISPID[named];
        if (namedArray == nullptr) {
            stream.Fail();
            named = 0;
        }
    }
    for (uint32_t i = 0; i < named; ++i) {
        namedArray[i] = DISPID_UNKNOWN;
        ReadFixed(stream, namedArray[i]);
    }
    value.cNamedArgs = named;
    value.rgdispidNamedArgs = namedArray;
}

}  // namespace wl
