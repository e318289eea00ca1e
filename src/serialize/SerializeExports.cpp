// The exported serialize family: thin wrappers that check the handle and
// forward to the stream codecs.
#include <new>

#include "serialize/ComValues.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"
#include "workerlink/serialize.h"

using wl::SerializeStream;

// Values travel as their in-memory bytes, so a type of another size would shift every field after
// it for the peer.
static_assert(sizeof(long) == 4 && sizeof(wchar_t) == 2 && sizeof(unsigned __int64) == 8 &&
                  sizeof(POINT) == 8 && sizeof(SIZE) == 8 && sizeof(RECT) == 16,
              "the wire widths of the value types");

namespace {

// The one refusal of the family: a NULL handle.
bool NullHandle() {
    // Gives false so that a caller can set the error and return in one statement.
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

WL_EXTERN_C WL_API void* WL_CALL CreateSerialize(void) {
    // With nothrow, a failed allocation of the stream object comes back as null instead of an
    // exception. If only the initial reserve fails, the stream is still returned, empty, and tries
    // for memory again on its first write.
    SerializeStream* stream = new (std::nothrow) SerializeStream(SerializeStream::kDefaultReserve);
    if (stream == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return stream;
}

WL_EXTERN_C WL_API bool WL_CALL IsSerializeFailed(void* handle) {
    // A null handle counts as failed: NullHandle gives false, which is negated to true.
    if (handle == nullptr) return !NullHandle();
    return SerializeStream::FromHandle(handle)->IsFailed();
}

WL_EXTERN_C WL_API void WL_CALL DestroySerialize(void* handle) {
    // Null is accepted and does nothing, without setting an error. Otherwise the destructor hands
    // the stream's block back to BufferCache.
    delete SerializeStream::FromHandle(handle);
}

// Defines the write and read pair for one fixed-size type. True means only that the handle was not
// null: a short read leaves `value` alone and still returns true, so callers ask
// IsSerializeFailed, once after a run of reads if they like.
#define WL_FIXED_SERIALIZE(Type)                                          \
    WL_API bool WL_CALL WriteSerialize(void* handle, const Type& value) { \
        if (handle == nullptr) return NullHandle();                       \
        wl::WriteFixed(*SerializeStream::FromHandle(handle), value);      \
        return true;                                                      \
    }                                                                     \
    WL_API bool WL_CALL ReadSerialize(void* handle, Type& value) {        \
        if (handle == nullptr) return NullHandle();                       \
        wl::ReadFixed(*SerializeStream::FromHandle(handle), value);       \
        return true;                                                      \
    }

// int and long have the same width here but are distinct types, so each needs its own overload to
// keep calls unambiguous.
WL_FIXED_SERIALIZE(char)
WL_FIXED_SERIALIZE(unsigned char)
WL_FIXED_SERIALIZE(short)
WL_FIXED_SERIALIZE(unsigned short)
WL_FIXED_SERIALIZE(int)
WL_FIXED_SERIALIZE(unsigned int)
WL_FIXED_SERIALIZE(long)
WL_FIXED_SERIALIZE(unsigned long)
WL_FIXED_SERIALIZE(float)
WL_FIXED_SERIALIZE(double)
WL_FIXED_SERIALIZE(unsigned __int64)
WL_FIXED_SERIALIZE(wchar_t)
WL_FIXED_SERIALIZE(POINT)
WL_FIXED_SERIALIZE(SIZE)
WL_FIXED_SERIALIZE(RECT)

#undef WL_FIXED_SERIALIZE

WL_API bool WL_CALL WriteSerialize(void* handle, const bool& value) {
    if (handle == nullptr) return NullHandle();
    // Sent as one byte, 0 or 1.
    wl::WriteFixed(*SerializeStream::FromHandle(handle), static_cast<unsigned char>(value));
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, bool& value) {
    if (handle == nullptr) return NullHandle();
    // Not ReadFixed, which would copy the byte straight into the bool; here a byte of 2 becomes
    // true.
    wl::ReadBool(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL WriteSerialize(void* handle, const std::string& value) {
    if (handle == nullptr) return NullHandle();
    // The length comes from size(), so embedded zeros survive. "ab" takes 6 bytes: a count of 2,
    // then the two chars.
    wl::WriteString(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, std::string& value) {
    if (handle == nullptr) return NullHandle();
    wl::ReadString(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL WriteSerialize(void* handle, const std::wstring& value) {
    if (handle == nullptr) return NullHandle();
    // The count is in code units, not bytes: L"ab" takes 8 bytes, a count of 2 and then 4 bytes of
    // text.
    wl::WriteUtf16String(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, std::wstring& value) {
    if (handle == nullptr) return NullHandle();
    wl::ReadUtf16String(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL WriteSerialize(void* handle, wchar_t* const& value) {
    if (handle == nullptr) return NullHandle();
    // The pointer is taken as a BSTR, so a plain wide literal must not be passed: it has no length
    // prefix.
    wl::WriteBstr(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, wchar_t*& value) {
    if (handle == nullptr) return NullHandle();
    // The old pointer is overwritten without being freed, and a failed stream stores null instead
    // of keeping it. The caller releases the result with SysFreeString.
    value = wl::ReadBstr(*SerializeStream::FromHandle(handle));
    return true;
}

WL_API bool WL_CALL WriteSerialize(void* handle, const VARIANT& value) {
    if (handle == nullptr) return NullHandle();
    wl::WriteVariant(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, VARIANT& value) {
    if (handle == nullptr) return NullHandle();
    // On a short stream `value` may be untouched, so initialise it before the call if VariantClear
    // will follow.
    wl::ReadVariant(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL WriteSerialize(void* handle, const DISPPARAMS& value) {
    if (handle == nullptr) return NullHandle();
    wl::WriteDispParams(*SerializeStream::FromHandle(handle), value);
    return true;
}

WL_API bool WL_CALL ReadSerialize(void* handle, DISPPARAMS& value) {
    if (handle == nullptr) return NullHandle();
    // Arguments can own data of their own, so the caller clears each VARIANT before releasing the
    // array with delete[].
    wl::ReadDispParams(*SerializeStream::FromHandle(handle), value);
    return true;
}
