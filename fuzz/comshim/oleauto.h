// See windows.h beside this file.
#pragma once

#include "windows.h"

enum {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_RECORD = 36,
    // These three are flags combined with a type above: an array of VARIANT is 0x2000 | 12 =
    // 0x200C.
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// Has room for a single dimension, which is all SafeArrayCreate accepts. While cLocks is nonzero,
// SafeArrayDestroy refuses to free the array.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

// vt decides which union member is meaningful, as they all share the same storage. The four 16-bit
// fields put the union at offset 8.
struct VariantValue {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    } u;
};

struct VARIANT {
    VariantValue v;
};
// As on Windows: 16 bytes in a 32-bit process, 24 in a 64-bit one (the
// record's two pointers).
static_assert(sizeof(VARIANT) == (sizeof(void*) == 4 ? 16 : 24), "a VARIANT's size");

#define V_VT(x) ((x)->v.vt)
#define V_I4(x) ((x)->v.u.lVal)
#define V_I8(x) ((x)->v.u.llVal)
#define V_BSTR(x) ((x)->v.u.bstrVal)
#define V_ARRAY(x) ((x)->v.u.parray)

struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR s);
UINT SysStringByteLen(BSTR s);
UINT SysStringLen(BSTR s);

// Returns null when the array is too large or memory runs out. The caller owns the result until it
// is destroyed or placed in a VARIANT that is cleared.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// Each successful call adds a lock that needs its own SafeArrayUnaccessData before the array can
// be destroyed. The pointer refers to the array's own elements, not a copy.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);

// Sets the tag without releasing what the value held, so it suits fresh storage; use VariantClear
// for a value that owns something.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// Live BSTRs and arrays: every one a reader makes must be gone after the
// caller's VariantClear.
long ShimLiveAllocations();
