/* The serialize family: flat byte streams for message payloads, and
 * IPCMessage, the base of every message sent through a session. The C
 * functions over the same bytes, and messages without C++, are in
 * workerlink/c.h.
 *
 * A stream is an opaque handle. Values are appended by WriteSerialize and
 * consumed in the same order by ReadSerialize: there are no type tags, so the
 * reader must ask for the types the writer wrote. Both return false only for
 * a NULL handle. A read that finds too few bytes marks the stream failed and
 * still returns true; a failed stream fails every later read, and the output
 * of a failed read keeps its previous value (a BSTR output becomes NULL).
 * IsSerializeFailed tells whether that has happened.
 * A handle that the library passes to a callback or to IPCMessage::Write is
 * valid for that call only.
 *
 * The bytes are the same in 32-bit and 64-bit processes: a stream written by
 * one width reads back in the other (docs/protocol.md, "One wire for both
 * widths").
 */
#ifndef WORKERLINK_SERIALIZE_H
#define WORKERLINK_SERIALIZE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <windows.h>
#include <oleauto.h>

#include "workerlink/export.h"

/* A new empty stream, or NULL when it cannot be allocated. */
WL_EXTERN_C WL_API void* WL_CALL CreateSerialize(void);
/* Frees a stream made by CreateSerialize; NULL is ignored. */
WL_EXTERN_C WL_API void WL_CALL DestroySerialize(void* handle);
/* True once a read of the stream has found too few bytes (or malformed
 * content); it stays failed. True also for a NULL handle, with the last
 * error ERROR_INVALID_HANDLE. */
WL_EXTERN_C WL_API bool WL_CALL IsSerializeFailed(void* handle);

#ifdef __cplusplus

#include <string>

/* Fixed widths: 1 byte (char, unsigned char, bool), 2 (short, unsigned short,
 * wchar_t), 4 (int, unsigned int, long, unsigned long, float), 8 (double,
 * unsigned __int64, POINT, SIZE), 16 (RECT); little-endian. A bool reads back
 * as true for any non-zero byte. */
WL_API bool WL_CALL WriteSerialize(void* handle, const char& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const unsigned char& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const short& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const unsigned short& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const int& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const unsigned int& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const long& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const unsigned long& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const float& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const double& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const unsigned __int64& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const bool& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const wchar_t& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const POINT& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const SIZE& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const RECT& value);
/* A uint32 count, then the chars or UTF-16 code units; no terminator. */
WL_API bool WL_CALL WriteSerialize(void* handle, const std::string& value);
WL_API bool WL_CALL WriteSerialize(void* handle, const std::wstring& value);
/* `value` must be a BSTR or NULL (sent as an empty BSTR): its uint32 byte
 * length, the text and two zero bytes. */
WL_API bool WL_CALL WriteSerialize(void* handle, wchar_t* const& value);
/* The first 16 bytes of the VARIANT (vt, three reserved words, the 8 value
 * bytes; a 64-bit VARIANT's last 8 bytes stay behind), then the string of a
 * VT_BSTR or the elements of a VT_ARRAY | VT_VARIANT (an int32 count, then
 * each element). Any other pointer type travels as its 16 bytes and cannot be
 * read back as a pointer. */
WL_API bool WL_CALL WriteSerialize(void* handle, const VARIANT& value);
/* cArgs, the argument VARIANTs, cNamedArgs, the named DISPIDs. */
WL_API bool WL_CALL WriteSerialize(void* handle, const DISPPARAMS& value);

WL_API bool WL_CALL ReadSerialize(void* handle, char& value);
WL_API bool WL_CALL ReadSerialize(void* handle, unsigned char& value);
WL_API bool WL_CALL ReadSerialize(void* handle, short& value);
WL_API bool WL_CALL ReadSerialize(void* handle, unsigned short& value);
WL_API bool WL_CALL ReadSerialize(void* handle, int& value);
WL_API bool WL_CALL ReadSerialize(void* handle, unsigned int& value);
WL_API bool WL_CALL ReadSerialize(void* handle, long& value);
WL_API bool WL_CALL ReadSerialize(void* handle, unsigned long& value);
WL_API bool WL_CALL ReadSerialize(void* handle, float& value);
WL_API bool WL_CALL ReadSerialize(void* handle, double& value);
WL_API bool WL_CALL ReadSerialize(void* handle, unsigned __int64& value);
WL_API bool WL_CALL ReadSerialize(void* handle, bool& value);
WL_API bool WL_CALL ReadSerialize(void* handle, wchar_t& value);
WL_API bool WL_CALL ReadSerialize(void* handle, POINT& value);
WL_API bool WL_CALL ReadSerialize(void* handle, SIZE& value);
WL_API bool WL_CALL ReadSerialize(void* handle, RECT& value);
WL_API bool WL_CALL ReadSerialize(void* handle, std::string& value);
WL_API bool WL_CALL ReadSerialize(void* handle, std::wstring& value);
/* Stores a new BSTR (the text up to its first zero code unit) that the caller
 * frees with SysFreeString, or NULL when the stream fails. The previous
 * pointer is overwritten, not freed. */
WL_API bool WL_CALL ReadSerialize(void* handle, wchar_t*& value);
/* Reads a VARIANT block (a 64-bit VARIANT's last 8 bytes become zero). A
 * VT_BSTR receives a new BSTR and a
 * VT_ARRAY | VT_VARIANT a new one-dimensional array with lower bound 0, both
 * owned by the caller (VariantClear). Every other type that holds a pointer
 * keeps its vt with its 8 value bytes zeroed, so VariantClear does nothing.
 * What the output held before is overwritten, not freed. */
WL_API bool WL_CALL ReadSerialize(void* handle, VARIANT& value);
/* Reads a DISPPARAMS block into new rgvarg and rgdispidNamedArgs arrays
 * (operator new[]; NULL for a count of 0 or a count that the stream does not
 * hold), owned by the caller. */
WL_API bool WL_CALL ReadSerialize(void* handle, DISPPARAMS& value);

/* Signed 64-bit values travel as the 8 bytes of the unsigned 64-bit
 * overload (two's complement), so either side may read them as either. */
inline bool WriteSerialize(void* handle, const long long& value) {
    const unsigned __int64 bits = static_cast<unsigned __int64>(value);
    return WriteSerialize(handle, bits);
}
inline bool ReadSerialize(void* handle, long long& value) {
    unsigned __int64 bits = static_cast<unsigned __int64>(value);
    const bool result = ReadSerialize(handle, bits);
    value = static_cast<long long>(bits);
    return result;
}
/* A signed char (int8_t) has always been promoted to int by the overloads
 * above and written as 4 bytes; it still is, and now reads back from those
 * 4 bytes (a value outside -128..127 is cut to its low byte). */
inline bool WriteSerialize(void* handle, const signed char& value) {
    const int wide = value;
    return WriteSerialize(handle, wide);
}
inline bool ReadSerialize(void* handle, signed char& value) {
    int wide = value;
    const bool result = ReadSerialize(handle, wide);
    value = static_cast<signed char>(wide);
    return result;
}
/* Calls that would otherwise compile and lose the value. A string literal or
 * any other pointer converts silently to bool (one byte): write a
 * std::string, a std::wstring or a BSTR (wchar_t*) instead. A char16_t would
 * be promoted to a 4-byte int: write it as a wchar_t. */
template <class T>
bool WriteSerialize(void* handle, T* value) = delete;
bool WriteSerialize(void* handle, const char16_t& value) = delete;

/* The base of every message. Write appends the message id and the fields to
 * the stream `handle` and returns the result of the last WriteSerialize. */
class WL_API IPCMessage {
public:
    IPCMessage();
    IPCMessage(const IPCMessage& other);
    IPCMessage& operator=(const IPCMessage& other);

    virtual bool Write(void* handle) = 0;
    virtual ~IPCMessage();
};

/* What a session table's `message` argument expects for a message object:
 * the address just past its IPCMessage part (sizeof(IPCMessage) is 4 in a
 * 32-bit process, 8 in a 64-bit one). */
#define WL_MESSAGE_ARG(message) \
    (static_cast<void*>(reinterpret_cast<char*>(static_cast<IPCMessage*>(message)) + \
                        sizeof(IPCMessage)))

#endif /* __cplusplus */

#endif
