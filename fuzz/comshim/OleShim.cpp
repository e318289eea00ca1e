/*
 * Builds BSTRs and one-dimensional VARIANT arrays on the C heap and counts how many are alive.
 * Strings carry their byte length in front of the characters, while arrays keep a descriptor apart
 * from their zeroed element block. VariantClear and SafeArrayDestroy call each other, so clearing
 * one outer value releases a whole nested tree. Requests outside what is modelled end the process
 * through Refuse, whereas bad arguments and failed allocations are mostly reported by a return
 * value.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oleauto.h"

namespace {

// One per string and one per array, so an array holding two strings counts 3. The counter is not
// atomic: calls must not overlap across threads.
long live = 0;

[[noreturn]] void Refuse(const char* what) {
    std::fprintf(stderr, "comshim: %s\n", what);
    std::abort();
}

// No array larger than this is made, as the real allocator would fail too.
constexpr uint64_t kMaxArrayBytes = 256ull * 1024 * 1024;

}  // namespace

long ShimLiveAllocations() { return live; }

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    const uint64_t bytes = uint64_t(length) * 2;
    // The cap keeps the byte count within the 32-bit prefix and lets the 6 extra bytes be added
    // without overflow.
    if (bytes > 0x7ffffff0u) return nullptr;
    // Four bytes for the prefix and two for the terminator: "abc" has 6 bytes of text, takes a
    // block of 12, and the caller gets the address at offset 4.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(bytes) + 6));
    if (block == nullptr) return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, 4);
    BSTR s = reinterpret_cast<BSTR>(block + 4);
    // With a null text the characters stay uninitialised for the caller to fill in; the terminator
    // is still set.
    if (text != nullptr && length != 0) std::memcpy(s, text, size_t(bytes));
    s[length] = 0;
    ++live;
    return s;
}

void SysFreeString(BSTR s) {
    if (s == nullptr) return;
    --live;
    std::free(reinterpret_cast<uint8_t*>(s) - 4);
}

UINT SysStringByteLen(BSTR s) {
    if (s == nullptr) return 0;
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<uint8_t*>(s) - 4, 4);
    return prefix;
}

// Taken from the prefix, not from a search for a terminator, so embedded zeros count.
UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / 2; }

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    if (vt != VT_VARIANT || dims != 1 || bounds == nullptr) Refuse("only 1-D arrays of VARIANT");
    // Multiplied in 64 bits, so a huge element count cannot wrap to a small size and pass the
    // limit.
    const uint64_t bytes = uint64_t(bounds[0].cElements) * sizeof(VARIANT);
    if (bytes > kMaxArrayBytes) return nullptr;
    SAFEARRAY* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (array == nullptr) return nullptr;
    // Zeroed memory makes each element VT_EMPTY, so a partly filled array can be destroyed. The
    // extra byte keeps the request nonzero, so null means failure even for an empty array.
    array->pvData = std::calloc(size_t(bytes) + 1, 1);
    if (array->pvData == nullptr) {
        std::free(array);
        return nullptr;
    }
    array->cDims = 1;
    array->cbElements = sizeof(VARIANT);
    array->rgsabound[0] = bounds[0];
    ++live;
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (array == nullptr) return S_OK;
    // Checked before anything is freed: a locked array stays whole, and the caller still owns it.
    if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    VARIANT* elements = static_cast<VARIANT*>(array->pvData);
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) VariantClear(&elements[i]);
    std::free(array->pvData);
    std::free(array);
    --live;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (array == nullptr || array->cLocks == 0) return E_INVALIDARG;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || dim != 1 || bound == nullptr) return E_INVALIDARG;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

// The bound is inclusive: lower bound 1 with 2 elements gives 2, and lower bound 0 with none gives
// -1. The sum is signed 64-bit because the element count is unsigned.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || dim != 1 || bound == nullptr) return E_INVALIDARG;
    *bound =
        static_cast<LONG>(int64_t(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1);
    return S_OK;
}

void VariantInit(VARIANT* v) { V_VT(v) = VT_EMPTY; }

HRESULT VariantClear(VARIANT* v) {
    const VARTYPE vt = V_VT(v);
    // Tested first because the flag can be combined with other types: a byref array must not reach
    // the branches that free.
    if (vt & VT_BYREF) {
        // Byref values are not owned: nothing is freed.
    } else if (vt == VT_BSTR) {
        SysFreeString(V_BSTR(v));
    } else if (vt == (VT_ARRAY | VT_VARIANT)) {
        const HRESULT hr = SafeArrayDestroy(V_ARRAY(v));
        // The tag is left as it was, so the value still refers to the locked array and can be
        // cleared later.
        if (FAILED(hr)) return hr;
    } else if (vt & VT_ARRAY) {
        if (V_ARRAY(v) != nullptr) Refuse("VariantClear would destroy a foreign array");
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (v->v.u.byref != nullptr)
            Refuse("VariantClear would call Release through received bits");
    } else if (vt == VT_RECORD) {
        if (v->v.u.record.pRecInfo != nullptr)
            Refuse("VariantClear would call IRecordInfo through received bits");
    }
    // Just the tag is reset. The old payload bits remain, but a second clear finds VT_EMPTY and
    // frees nothing.
    V_VT(v) = VT_EMPTY;
    return S_OK;
}
