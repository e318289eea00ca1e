// VARIANT and DISPPARAMS on a SerializeStream.
//
// A VARIANT is its 16 bytes, followed for VT_BSTR (non-null) by the BSTR
// layout and for VT_ARRAY | VT_VARIANT by an int32 count and that many VARIANT
// blocks. A DISPPARAMS is cArgs, the argument VARIANTs, cNamedArgs and the
// named DISPIDs.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace wl {

class SerializeStream;

// `value` must be a valid BSTR or null (written as an empty BSTR).
void WriteBstr(SerializeStream& stream, const wchar_t* value);
// A new BSTR for the caller, or null when the stream fails.
BSTR ReadBstr(SerializeStream& stream);

// An array of VARIANTs with a null or inaccessible array, or nested deeper
// than kMaxArrayNesting, is written with a count of 0.
void WriteVariant(SerializeStream& stream, const VARIANT& value);
// When the 16 bytes are not there `value` is left as it was. Otherwise every
// pointer in the result is either null or newly allocated for the caller, so
// VariantClear is always safe on it: VT_BSTR and VT_ARRAY | VT_VARIANT get new
// data, every other pointer-carrying type has its 8 value bytes zeroed.
void ReadVariant(SerializeStream& stream, VARIANT& value);

// A null rgvarg or rgdispidNamedArgs is written as a count of 0.
void WriteDispParams(SerializeStream& stream, const DISPPARAMS& value);
// The arrays come from operator new[] and belong to the caller; a count that
// cannot be read, or that the stream cannot hold, is stored as 0 with a null
// array (and the stream failed).
void ReadDispParams(SerializeStream& stream, DISPPARAMS& value);

}  // namespace wl
