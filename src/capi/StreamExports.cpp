// The C surface of the serialize family: each function checks its pointers
// and hands the value to the codec that the C++ overload of the same type
// uses, so both write the same bytes.
#include <objbase.h>

#include <cstring>
#include <new>

#include "serialize/ComValues.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"
#include "workerlink/c.h"

using wl::SerializeStream;

static_assert(sizeof(wchar_t) == 2 && sizeof(bool) == 1, "the C surface's value widths");

namespace {

bool Refuse(DWORD error) {
    SetLastError(error);
    return false;
}

// The stream behind a handle, or null with the refusal's last error.
SerializeStream* StreamOf(void* handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return SerializeStream::FromHandle(handle);
}

// Fixed-width values by value (the numbers) or by pointer (the structs).
template <typename T>
bool WriteValue(void* handle, const T& value) {
    SerializeStream* stream = StreamOf(handle);
    if (stream == nullptr) return false;
    wl::WriteFixed(*stream, value);
    return true;
}

template <typename T>
bool WritePointee(void* handle, const T* value) {
    SerializeStream* stream = StreamOf(handle);
    if (stream == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::WriteFixed(*stream, *value);
    return true;
}

template <typename T>
bool ReadValue(void* handle, T* value) {
    SerializeStream* stream = StreamOf(handle);
    if (stream == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::ReadFixed(*stream, *value);
    return true;
}

// A zero-terminated copy of `count` units of `Unit` for WlFree; null when
// memory is short.
template <typename Unit>
Unit* CopyOut(const uint8_t* units, uint32_t count) {
    const size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(Unit);
    if (bytes / sizeof(Unit) <= count) return nullptr;  // 32-bit size_t wrapped
    Unit* copy = static_cast<Unit*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) return nullptr;
    if (count != 0) std::memcpy(copy, units, bytes - sizeof(Unit));
    copy[count] = 0;
    return copy;
}

// The readers of both string layouts: `read` is the codec's reader, which
// gives the units and their count or null.
template <typename Unit, typename Reader>
bool ReadText(void* handle, Unit** text, uint32_t* count, Reader read) {
    SerializeStream* stream = StreamOf(handle);
    if (stream == nullptr) return false;
    if (text == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    *text = nullptr;
    if (count != nullptr) *count = 0;
    uint32_t n = 0;
    const uint8_t* units = read(*stream, &n);
    if (units == nullptr) return true;
    Unit* copy = CopyOut<Unit>(units, n);
    if (copy == nullptr) {
        // The cursor is past the text already: a stream that read on would
        // hide the lost field.
        stream->Fail();
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    *text = copy;
    if (count != nullptr) *count = n;
    return true;
}

// An array of `count` elements for WlFree; null for 0 or when memory is
// short.
template <typename T>
T* TaskArray(uint32_t count) {
    if (count == 0) return nullptr;
    return static_cast<T*>(CoTaskMemAlloc(static_cast<size_t>(count) * sizeof(T)));
}

void ClearNewDispParams(DISPPARAMS& value) {
    for (UINT i = 0; i < value.cArgs; ++i) VariantClear(&value.rgvarg[i]);
    delete[] value.rgvarg;
    delete[] value.rgdispidNamedArgs;
    value = DISPPARAMS{nullptr, nullptr, 0, 0};
}

}  // namespace

#define WL_C_VALUE(Name, Type)                                                \
    WL_EXTERN_C WL_API bool WL_CALL WlWrite##Name(void* stream, Type value) { \
        return WriteValue(stream, value);                                     \
    }                                                                         \
    WL_EXTERN_C WL_API bool WL_CALL WlRead##Name(void* stream, Type* value) { \
        return ReadValue(stream, value);                                      \
    }

WL_C_VALUE(I8, int8_t)
WL_C_VALUE(U8, uint8_t)
WL_C_VALUE(I16, int16_t)
WL_C_VALUE(U16, uint16_t)
WL_C_VALUE(I32, int32_t)
WL_C_VALUE(U32, uint32_t)
WL_C_VALUE(I64, int64_t)
WL_C_VALUE(U64, uint64_t)
WL_C_VALUE(F32, float)
WL_C_VALUE(F64, double)
WL_C_VALUE(WChar, wchar_t)

#undef WL_C_VALUE

#define WL_C_STRUCT(Name, Type)                                                      \
    WL_EXTERN_C WL_API bool WL_CALL WlWrite##Name(void* stream, const Type* value) { \
        return WritePointee(stream, value);                                          \
    }                                                                                \
    WL_EXTERN_C WL_API bool WL_CALL WlRead##Name(void* stream, Type* value) {        \
        return ReadValue(stream, value);                                             \
    }

WL_C_STRUCT(Point, POINT)
WL_C_STRUCT(Size, SIZE)
WL_C_STRUCT(Rect, RECT)

#undef WL_C_STRUCT

WL_EXTERN_C WL_API bool WL_CALL WlWriteBool(void* stream, bool value) {
    return WriteValue(stream, static_cast<uint8_t>(value ? 1 : 0));
}

WL_EXTERN_C WL_API bool WL_CALL WlReadBool(void* stream, bool* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::ReadBool(*s, *value);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlWriteStringA(void* stream, const char* text, uint32_t count) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (text == nullptr && count != 0) return Refuse(ERROR_INVALID_PARAMETER);
    wl::WriteChars(*s, text, count);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlWriteStringW(void* stream, const wchar_t* text, uint32_t count) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (text == nullptr && count != 0) return Refuse(ERROR_INVALID_PARAMETER);
    wl::WriteUtf16(*s, text, count);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlReadStringA(void* stream, char** text, uint32_t* count) {
    return ReadText(stream, text, count, wl::ReadChars);
}

WL_EXTERN_C WL_API bool WL_CALL WlReadStringW(void* stream, wchar_t** text, uint32_t* count) {
    return ReadText(stream, text, count, wl::ReadUtf16);
}

WL_EXTERN_C WL_API bool WL_CALL WlWriteBstr(void* stream, BSTR value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    wl::WriteBstr(*s, value);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlReadBstr(void* stream, BSTR* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    *value = wl::ReadBstr(*s);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlWriteVariant(void* stream, const VARIANT* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::WriteVariant(*s, *value);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlReadVariant(void* stream, VARIANT* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::ReadVariant(*s, *value);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL WlWriteDispParams(void* stream, const DISPPARAMS* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    wl::WriteDispParams(*s, *value);
    return true;
}

// The codec allocates with new[], which a C caller cannot free: the arrays
// move into task memory, for WlFree.
WL_EXTERN_C WL_API bool WL_CALL WlReadDispParams(void* stream, DISPPARAMS* value) {
    SerializeStream* s = StreamOf(stream);
    if (s == nullptr) return false;
    if (value == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    DISPPARAMS read = {nullptr, nullptr, 0, 0};
    wl::ReadDispParams(*s, read);
    VARIANT* args = TaskArray<VARIANT>(read.cArgs);
    DISPID* named = TaskArray<DISPID>(read.cNamedArgs);
    if ((read.cArgs != 0 && args == nullptr) || (read.cNamedArgs != 0 && named == nullptr)) {
        CoTaskMemFree(args);
        CoTaskMemFree(named);
        ClearNewDispParams(read);
        *value = read;
        s->Fail();
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The VARIANTs move bit for bit: what they own goes with them.
    if (args != nullptr)
        std::memcpy(static_cast<void*>(args), read.rgvarg, read.cArgs * sizeof(VARIANT));
    if (named != nullptr)
        std::memcpy(named, read.rgdispidNamedArgs, read.cNamedArgs * sizeof(DISPID));
    delete[] read.rgvarg;
    delete[] read.rgdispidNamedArgs;
    *value = DISPPARAMS{args, named, read.cArgs, read.cNamedArgs};
    return true;
}

WL_EXTERN_C WL_API void WL_CALL WlClearDispParams(DISPPARAMS* value) {
    if (value == nullptr) return;
    if (value->rgvarg != nullptr)
        for (UINT i = 0; i < value->cArgs; ++i) VariantClear(&value->rgvarg[i]);
    CoTaskMemFree(value->rgvarg);
    CoTaskMemFree(value->rgdispidNamedArgs);
    *value = DISPPARAMS{nullptr, nullptr, 0, 0};
}

WL_EXTERN_C WL_API void WL_CALL WlFree(void* memory) {
    CoTaskMemFree(memory);
}
