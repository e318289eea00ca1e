#include "remote/RemoteWire.h"

#include <cstring>

#include "workerlink/serialize.h"

namespace wl {
namespace remote {
namespace {

const uint64_t kMaxElements = 1ull << 24;

enum class Kind { Invalid, Fixed, Decimal, Bstr, Object, Variant };

struct TypeInfo {
    Kind kind;
    uint32_t size;
};

// An element or value type without flags.
TypeInfo Describe(VARTYPE base) {
    switch (base) {
    case VT_I1:
    case VT_UI1:
        return {Kind::Fixed, 1};
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return {Kind::Fixed, 2};
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return {Kind::Fixed, 4};
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return {Kind::Fixed, 8};
    case VT_DECIMAL:
        return {Kind::Decimal, sizeof(DECIMAL)};
    case VT_BSTR:
        return {Kind::Bstr, sizeof(BSTR)};
    case VT_DISPATCH:
    case VT_UNKNOWN:
        return {Kind::Object, sizeof(void*)};
    case VT_VARIANT:
        return {Kind::Variant, sizeof(VARIANT)};
    default:
        return {Kind::Invalid, 0};
    }
}

// A vt that may stand on its own (not by reference): nothing, a scalar, a
// string, an object, or an array of any element type.
bool IsPlainType(VARTYPE vt) {
    if (vt == VT_EMPTY || vt == VT_NULL) return true;
    if (vt & VT_ARRAY) {
        const VARTYPE base = vt & ~VT_ARRAY;
        return (base & 0xF000) == 0 && Describe(base).kind != Kind::Invalid;
    }
    const Kind kind = Describe(vt).kind;
    return kind != Kind::Invalid && kind != Kind::Variant;
}

// Writes through a stream, or does nothing when only checking.
template <class T>
void Put(void* stream, const T& value) {
    if (stream != nullptr) WriteSerialize(stream, value);
}

template <class T>
bool Get(void* stream, T& value) {
    ReadSerialize(stream, value);
    return !IsSerializeFailed(stream);
}

HRESULT WriteValueAt(void* stream, const VARIANT& value, ObjectCodec& codec, uint32_t depth);
bool ReadBody(void* stream, VARTYPE vt, VARIANT& value, ObjectCodec& codec, Budget& budget,
              uint32_t depth);
bool ReadValueAt(void* stream, VARIANT& value, ObjectCodec& codec, Budget& budget,
                 uint32_t depth);

HRESULT WritePayload(void* stream, VARTYPE base, const void* data, ObjectCodec& codec,
                     uint32_t depth) {
    const TypeInfo info = Describe(base);
    switch (info.kind) {
    case Kind::Fixed:
        switch (info.size) {
        case 1: Put(stream, *static_cast<const unsigned char*>(data)); break;
        case 2: {
            unsigned short v;
            std::memcpy(&v, data, 2);
            Put(stream, v);
            break;
        }
        case 4: {
            unsigned int v;
            std::memcpy(&v, data, 4);
            Put(stream, v);
            break;
        }
        default: {
            unsigned __int64 v;
            std::memcpy(&v, data, 8);
            Put(stream, v);
            break;
        }
        }
        return S_OK;
    case Kind::Decimal: {
        DECIMAL d;
        std::memcpy(&d, data, sizeof d);
        Put(stream, static_cast<unsigned char>(d.scale));
        Put(stream, static_cast<unsigned char>(d.sign));
        Put(stream, static_cast<unsigned int>(d.Hi32));
        Put(stream, static_cast<unsigned __int64>(d.Lo64));
        return S_OK;
    }
    case Kind::Bstr:
        if (stream != nullptr) WriteBstr(stream, *static_cast<BSTR const*>(data));
        return S_OK;
    case Kind::Object:
        return codec.WriteObject(stream, base, *static_cast<IUnknown* const*>(data));
    case Kind::Variant:
        return WriteValueAt(stream, *static_cast<const VARIANT*>(data), codec, depth + 1);
    default:
        return DISP_E_BADVARTYPE;
    }
}

HRESULT WriteArray(void* stream, VARTYPE base, SAFEARRAY* array, ObjectCodec& codec,
                   uint32_t depth) {
    const TypeInfo info = Describe(base);
    if (info.kind == Kind::Invalid) return DISP_E_BADVARTYPE;
    if (depth > kMaxDepth) return E_INVALIDARG;
    if (array == nullptr) {
        Put(stream, 0u);
        return S_OK;
    }
    const UINT dims = SafeArrayGetDim(array);
    if (dims == 0 || dims > kMaxDims) return E_INVALIDARG;
    if (SafeArrayGetElemsize(array) != info.size) return DISP_E_BADVARTYPE;
    Put(stream, static_cast<unsigned int>(dims));
    uint64_t total = 1;
    for (UINT d = 1; d <= dims; ++d) {
        LONG lower = 0, upper = 0;
        if (FAILED(SafeArrayGetLBound(array, d, &lower)) ||
            FAILED(SafeArrayGetUBound(array, d, &upper)))
            return E_INVALIDARG;
        const int64_t count = int64_t(upper) - int64_t(lower) + 1;
        if (count < 0) return E_INVALIDARG;
        Put(stream, static_cast<int>(lower));
        Put(stream, static_cast<unsigned int>(count));
        total *= uint64_t(count);
        if (total > kMaxElements) return E_INVALIDARG;
    }
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    for (uint64_t i = 0; i < total && SUCCEEDED(hr); ++i)
        hr = WritePayload(stream, base, static_cast<char*>(data) + i * info.size, codec, depth);
    SafeArrayUnaccessData(array);
    return hr;
}

HRESULT WriteValueAt(void* stream, const VARIANT& value, ObjectCodec& codec, uint32_t depth) {
    if (depth > kMaxDepth) return E_INVALIDARG;
    const VARTYPE vt = value.vt;
    if (vt & VT_BYREF) {
        const VARTYPE base = vt & ~VT_BYREF;
        if (value.byref == nullptr) return E_POINTER;
        if (base == VT_VARIANT) {
            if (value.pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;
            Put(stream, static_cast<unsigned short>(vt));
            return WriteValueAt(stream, *value.pvarVal, codec, depth + 1);
        }
        if (!IsPlainType(base) || base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
        Put(stream, static_cast<unsigned short>(vt));
        if (base & VT_ARRAY) return WriteArray(stream, base & ~VT_ARRAY, *value.pparray, codec, depth);
        return WritePayload(stream, base, value.byref, codec, depth);
    }
    if (!IsPlainType(vt)) return DISP_E_BADVARTYPE;
    Put(stream, static_cast<unsigned short>(vt));
    if (vt == VT_EMPTY || vt == VT_NULL) return S_OK;
    if (vt & VT_ARRAY) return WriteArray(stream, vt & ~VT_ARRAY, value.parray, codec, depth);
    if (vt == VT_DECIMAL) return WritePayload(stream, vt, &value.decVal, codec, depth);
    return WritePayload(stream, vt, &value.llVal, codec, depth);
}

bool ReadPayload(void* stream, VARTYPE base, void* data, ObjectCodec& codec, Budget& budget,
                 uint32_t depth) {
    const TypeInfo info = Describe(base);
    switch (info.kind) {
    case Kind::Fixed:
        switch (info.size) {
        case 1: {
            unsigned char v = 0;
            if (!Get(stream, v)) return false;
            std::memcpy(data, &v, 1);
            return true;
        }
        case 2: {
            unsigned short v = 0;
            if (!Get(stream, v)) return false;
            std::memcpy(data, &v, 2);
            return true;
        }
        case 4: {
            unsigned int v = 0;
            if (!Get(stream, v)) return false;
            std::memcpy(data, &v, 4);
            return true;
        }
        default: {
            unsigned __int64 v = 0;
            if (!Get(stream, v)) return false;
            std::memcpy(data, &v, 8);
            return true;
        }
        }
    case Kind::Decimal: {
        unsigned char scale = 0, sign = 0;
        unsigned int hi = 0;
        unsigned __int64 lo = 0;
        if (!Get(stream, scale) || !Get(stream, sign) || !Get(stream, hi) || !Get(stream, lo))
            return false;
        if (scale > 28 || (sign != 0 && sign != DECIMAL_NEG)) return false;
        DECIMAL d;
        std::memset(&d, 0, sizeof d);
        d.scale = scale;
        d.sign = sign;
        d.Hi32 = hi;
        d.Lo64 = lo;
        std::memcpy(data, &d, sizeof d);
        return true;
    }
    case Kind::Bstr: {
        bool ok = false;
        BSTR text = ReadBstr(stream, budget, ok);
        if (!ok) return false;
        *static_cast<BSTR*>(data) = text;
        return true;
    }
    case Kind::Object:
        return codec.ReadObject(stream, base, static_cast<void**>(data));
    case Kind::Variant:
        return ReadValueAt(stream, *static_cast<VARIANT*>(data), codec, budget, depth + 1);
    default:
        return false;
    }
}

bool ReadArray(void* stream, VARTYPE base, SAFEARRAY** out, ObjectCodec& codec, Budget& budget,
               uint32_t depth) {
    *out = nullptr;
    const TypeInfo info = Describe(base);
    unsigned int dims = 0;
    if (info.kind == Kind::Invalid || depth > kMaxDepth || !Get(stream, dims)) return false;
    if (dims == 0) return true;
    if (dims > kMaxDims) return false;
    SAFEARRAYBOUND bounds[kMaxDims];
    uint64_t total = 1;
    for (unsigned int d = 0; d < dims; ++d) {
        int lower = 0;
        unsigned int count = 0;
        if (!Get(stream, lower) || !Get(stream, count)) return false;
        if (int64_t(lower) + int64_t(count) - 1 > int64_t(0x7FFFFFFF)) return false;
        bounds[d].lLbound = lower;
        bounds[d].cElements = count;
        total *= count;
        if (total > kMaxElements) return false;
    }
    if (!budget.Take(total * info.size + 64)) return false;
    SAFEARRAY* array = SafeArrayCreate(base, dims, bounds);
    if (array == nullptr) return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return false;
    }
    bool ok = true;
    for (uint64_t i = 0; i < total && ok; ++i)
        ok = ReadPayload(stream, base, static_cast<char*>(data) + i * info.size, codec, budget,
                         depth);
    SafeArrayUnaccessData(array);
    if (!ok) {
        SafeArrayDestroy(array);
        return false;
    }
    *out = array;
    return true;
}

// `value` is all zero on entry; stays so on failure.
bool ReadBody(void* stream, VARTYPE vt, VARIANT& value, ObjectCodec& codec, Budget& budget,
              uint32_t depth) {
    if (!IsPlainType(vt)) return false;
    if (vt == VT_EMPTY || vt == VT_NULL) {
        value.vt = vt;
        return true;
    }
    if (vt & VT_ARRAY) {
        SAFEARRAY* array = nullptr;
        if (!ReadArray(stream, vt & ~VT_ARRAY, &array, codec, budget, depth + 1)) return false;
        value.parray = array;
        value.vt = vt;
        return true;
    }
    if (vt == VT_DECIMAL) {
        DECIMAL d;
        if (!ReadPayload(stream, vt, &d, codec, budget, depth)) return false;
        value.decVal = d;
        value.vt = VT_DECIMAL;  // after: decVal's first word is vt
        return true;
    }
    if (!ReadPayload(stream, vt, &value.llVal, codec, budget, depth)) return false;
    value.vt = vt;
    return true;
}

bool ReadValueAt(void* stream, VARIANT& value, ObjectCodec& codec, Budget& budget,
                 uint32_t depth) {
    std::memset(&value, 0, sizeof value);
    unsigned short vt = 0;
    if (depth > kMaxDepth || !Get(stream, vt)) return false;
    return ReadBody(stream, vt, value, codec, budget, depth);
}

}  // namespace

HRESULT WriteValue(void* stream, const VARIANT& value, ObjectCodec& codec) {
    return WriteValueAt(stream, value, codec, 0);
}

bool ReadValue(void* stream, VARIANT& value, ObjectCodec& codec, Budget& budget) {
    return ReadValueAt(stream, value, codec, budget, 0);
}

bool ReadArgument(void* stream, VARIANT& value, bool& byRef, VARTYPE& byRefType,
                  ObjectCodec& codec, Budget& budget) {
    std::memset(&value, 0, sizeof value);
    byRef = false;
    byRefType = VT_EMPTY;
    unsigned short vt = 0;
    if (!Get(stream, vt)) return false;
    if ((vt & VT_BYREF) == 0) return ReadBody(stream, vt, value, codec, budget, 0);
    const VARTYPE base = vt & ~VT_BYREF;
    byRef = true;
    byRefType = base;
    if (base == VT_VARIANT) return ReadValueAt(stream, value, codec, budget, 1);
    if (base == VT_EMPTY || base == VT_NULL) return false;
    return ReadBody(stream, base, value, codec, budget, 0);
}

bool StoreByRef(const VARIANT& target, VARIANT& value) {
    if ((target.vt & VT_BYREF) == 0 || target.byref == nullptr) return false;
    const VARTYPE base = target.vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        VariantClear(target.pvarVal);
        *target.pvarVal = value;
    } else {
        if (value.vt != base) return false;
        if (base & VT_ARRAY) {
            if (*target.pparray != nullptr) SafeArrayDestroy(*target.pparray);
            *target.pparray = value.parray;
        } else {
            const TypeInfo info = Describe(base);
            switch (info.kind) {
            case Kind::Fixed:
                std::memcpy(target.byref, &value.llVal, info.size);
                break;
            case Kind::Decimal:
                *target.pdecVal = value.decVal;
                target.pdecVal->wReserved = 0;
                break;
            case Kind::Bstr:
                SysFreeString(*target.pbstrVal);
                *target.pbstrVal = value.bstrVal;
                break;
            case Kind::Object:
                if (*target.ppunkVal != nullptr) (*target.ppunkVal)->Release();
                *target.ppunkVal = value.punkVal;
                break;
            default:
                return false;
            }
        }
    }
    std::memset(&value, 0, sizeof value);
    return true;
}

void WriteBstr(void* stream, BSTR text) {
    const unsigned char present = text != nullptr ? 1 : 0;
    WriteSerialize(stream, present);
    if (present) WriteSerialize(stream, std::wstring(text, SysStringLen(text)));
}

BSTR ReadBstr(void* stream, Budget& budget, bool& ok) {
    ok = false;
    unsigned char present = 0;
    if (!Get(stream, present) || present > 1) return nullptr;
    if (present == 0) {
        ok = true;
        return nullptr;
    }
    std::wstring text;
    if (!Get(stream, text) || text.size() > 0x7FFFFFF0u ||
        !budget.Take(uint64_t(text.size()) * 2 + 8))
        return nullptr;
    BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    ok = result != nullptr;
    return result;
}

void WriteExcepInfo(void* stream, const EXCEPINFO& info) {
    WriteSerialize(stream, static_cast<unsigned short>(info.wCode));
    WriteBstr(stream, info.bstrSource);
    WriteBstr(stream, info.bstrDescription);
    WriteBstr(stream, info.bstrHelpFile);
    WriteSerialize(stream, static_cast<unsigned int>(info.dwHelpContext));
    WriteSerialize(stream, static_cast<int>(info.scode));
}

bool ReadExcepInfo(void* stream, EXCEPINFO& info, Budget& budget) {
    std::memset(&info, 0, sizeof info);
    unsigned short code = 0;
    unsigned int context = 0;
    int scode = 0;
    bool ok1 = false, ok2 = false, ok3 = false;
    if (!Get(stream, code)) return false;
    info.bstrSource = ReadBstr(stream, budget, ok1);
    if (ok1) info.bstrDescription = ReadBstr(stream, budget, ok2);
    if (ok2) info.bstrHelpFile = ReadBstr(stream, budget, ok3);
    if (!ok3 || !Get(stream, context) || !Get(stream, scode)) {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        std::memset(&info, 0, sizeof info);
        return false;
    }
    info.wCode = code;
    info.dwHelpContext = context;
    info.scode = scode;
    return true;
}

}  // namespace remote
}  // namespace wl
