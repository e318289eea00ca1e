// The remote layer's messages and its own encoding of automation values,
// shared by the host's proxies and the surrogate. The public VARIANT encoding
// of the serialize family carries only VT_ARRAY | VT_VARIANT and no object
// references; this one carries every automation type, SAFEARRAYs of any
// dimension and bounds, by-reference arguments and object handles
// (docs/protocol.md, "Remote objects").
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>

namespace wl {
namespace remote {

// Message ids inside a remote session (the application range).
enum : uint32_t {
    kHelloID = 6001,          // host -> surrogate, one-way: sent at once, queued until the handshake
    kReadyID = 6002,          // surrogate -> host, one-way: the answer to kHelloID
    kCreateID = 6003,         // sync: name -> hr, handle, flags
    kGetIDsOfNamesID = 6004,  // sync: handle, lcid, names -> hr, dispids
    kInvokeID = 6005,         // sync: the call -> hr, argErr, EXCEPINFO, result, by-ref values
    kReleaseID = 6006,        // one-way: handle
    kEnumNextID = 6007,       // sync: handle, count -> hr, values
    kEnumSkipID = 6008,       // sync: handle, count -> hr
    kEnumResetID = 6009,      // sync: handle -> hr
    kEnumCloneID = 6010,      // sync: handle -> hr, handle, flags
};

// What an object handle's object answers QueryInterface for.
enum : uint32_t {
    kHasDispatch = 1,
    kHasEnum = 2,
};

const uint32_t kMaxNameChars = 255;   // a ProgID or CLSID
const uint32_t kMaxNames = 64;        // per GetIDsOfNames
const uint32_t kMaxArgs = 256;        // per Invoke
const uint32_t kMaxFetch = 4096;      // per IEnumVARIANT::Next
const uint32_t kMaxDims = 8;          // of a SAFEARRAY
const uint32_t kMaxDepth = 8;         // arrays of VARIANTs holding arrays ...
const uint64_t kDecodeBudget = 256ull << 20;  // bytes one message may make the reader allocate

// Object references on the wire: each side turns an interface pointer into
// a handle of its own kind and back.
class ObjectCodec {
public:
    // Writes the reference for `object` (null allowed) through `stream`, or
    // only checks it when `stream` is null. S_OK, or the HRESULT that fails
    // the call (a host object that cannot travel).
    virtual HRESULT WriteObject(void* stream, VARTYPE vt, IUnknown* object) = 0;
    // Reads one reference into `*out` (an owned IDispatch* for VT_DISPATCH,
    // IUnknown* for VT_UNKNOWN, or null). False for a reference that cannot
    // be taken.
    virtual bool ReadObject(void* stream, VARTYPE vt, void** out) = 0;

protected:
    ~ObjectCodec() = default;
};

// What a reader may still allocate for one message.
struct Budget {
    uint64_t left = kDecodeBudget;
    bool Take(uint64_t bytes) {
        if (bytes > left) return false;
        left -= bytes;
        return true;
    }
};

// Writes the value (its vt, then the payload; by reference: the pointed-to
// value) or, with a null stream, checks that it can be written. S_OK, or
// DISP_E_BADVARTYPE, DISP_E_TYPEMISMATCH (from the codec), E_INVALIDARG.
HRESULT WriteValue(void* stream, const VARIANT& value, ObjectCodec& codec);
// Reads a value that is not by reference into `value` (which must hold
// nothing owned). False, with `value` VT_EMPTY and nothing kept, when the
// stream is short, malformed or over budget.
bool ReadValue(void* stream, VARIANT& value, ObjectCodec& codec, Budget& budget);
// Reads a value that may be by reference: a by-reference one comes back as
// the pointed-to value in `value` and `byRef` true (for VT_BYREF |
// VT_VARIANT, `value` is that VARIANT).
bool ReadArgument(void* stream, VARIANT& value, bool& byRef, VARTYPE& byRefType,
                  ObjectCodec& codec, Budget& budget);

// Stores `value` (owned, not by reference) through the by-reference VARIANT
// `target` of type VT_BYREF | `type`, freeing what it pointed to. False (and
// `value` left as it was) when the types do not agree.
bool StoreByRef(const VARIANT& target, VARIANT& value);

// A BSTR as a null flag and its UTF-16 units (embedded zeros kept).
void WriteBstr(void* stream, BSTR text);
BSTR ReadBstr(void* stream, Budget& budget, bool& ok);

void WriteExcepInfo(void* stream, const EXCEPINFO& info);
bool ReadExcepInfo(void* stream, EXCEPINFO& info, Budget& budget);

}  // namespace remote
}  // namespace wl
