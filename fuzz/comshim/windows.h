// A minimal stand-in for the OLE Automation types and calls that the COM
// value readers use, so that they build natively for fuzzing. Written for
// this harness only: the layouts are the 32-bit Windows ones, the behaviour
// is what the readers rely on. VariantClear and SafeArrayDestroy abort on
// any pointer they could only follow by trusting received bits.
// Built with -fshort-wchar, so that wchar_t is a UTF-16 code unit.
#pragma once

#include <cstdint>

static_assert(sizeof(wchar_t) == 2, "build the COM shim with -fshort-wchar");

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int64_t LONGLONG;
typedef int32_t HRESULT;
typedef uint16_t VARTYPE;
typedef LONG DISPID;
typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;

#define S_OK ((HRESULT)0)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define DISPID_UNKNOWN (-1)
