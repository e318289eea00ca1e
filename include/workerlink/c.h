/* The C surface of the serialize family and of messages: for C, for
 * compilers other than the library's own (MSVC, clang in MSVC mode), and for
 * other languages' foreign-function interfaces. C99; also usable from C++.
 *
 * Streams are the serialize handles of workerlink/serialize.h (CreateSerialize,
 * IsSerializeFailed, DestroySerialize, and the `stream` of every callback).
 * Each WlWrite function appends exactly the bytes of the C++ WriteSerialize
 * overload named beside it, and the WlRead function of the same name reads
 * them back, so C and C++ peers read each other's messages. All functions are
 * cdecl (WL_CALL) and exported by workerlink.dll in both widths; the wire is
 * the same in both (docs/protocol.md).
 *
 * Results, as the C++ family has them: false only for a call that was
 * refused, with the last error (GetLastError) set:
 *   ERROR_INVALID_HANDLE     a NULL stream or message
 *   ERROR_INVALID_PARAMETER  a NULL value or output pointer, a NULL text with
 *                            a count above 0 (nothing is written or read)
 *   ERROR_NOT_ENOUGH_MEMORY  a reader could not allocate its result (the
 *                            stream is then failed), or WlCreateMessage
 * A read that finds too few bytes (or malformed content) returns true and
 * marks the stream failed: every later read fails too. Check
 * IsSerializeFailed after reading a message's fields. A failed read leaves a
 * fixed-size output as it was and sets a pointer output (a string, a BSTR)
 * to NULL. A write that the stream cannot hold (over 2 GiB) fails the
 * stream; nothing is written.
 *
 * docs/c-api.md: the import library, a host and a worker in C, ownership,
 * and foreign-function use.
 */
#ifndef WORKERLINK_C_H
#define WORKERLINK_C_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <windows.h>

#include <oleauto.h>

#include "workerlink/export.h"
#include "workerlink/serialize.h"

/* --- Values --------------------------------------------------------------
 * Fixed widths, little-endian: I8 and U8 are 1 byte (the char and
 * unsigned char overloads), I16, U16 and WChar 2 (short, unsigned short,
 * wchar_t), I32, U32 and F32 4 (int, unsigned int, float), I64, U64, F64,
 * Point and Size 8 (unsigned __int64, double, POINT, SIZE), Rect 16. Bool is
 * 1 byte, 0 or 1, and reads back as true for any non-zero byte. */
WL_EXTERN_C WL_API bool WL_CALL WlWriteI8(void* stream, int8_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteU8(void* stream, uint8_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteI16(void* stream, int16_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteU16(void* stream, uint16_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteI32(void* stream, int32_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteU32(void* stream, uint32_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteI64(void* stream, int64_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteU64(void* stream, uint64_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteF32(void* stream, float value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteF64(void* stream, double value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteBool(void* stream, bool value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteWChar(void* stream, wchar_t value);
WL_EXTERN_C WL_API bool WL_CALL WlWritePoint(void* stream, const POINT* value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteSize(void* stream, const SIZE* value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteRect(void* stream, const RECT* value);

WL_EXTERN_C WL_API bool WL_CALL WlReadI8(void* stream, int8_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadU8(void* stream, uint8_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadI16(void* stream, int16_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadU16(void* stream, uint16_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadI32(void* stream, int32_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadU32(void* stream, uint32_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadI64(void* stream, int64_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadU64(void* stream, uint64_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadF32(void* stream, float* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadF64(void* stream, double* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadBool(void* stream, bool* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadWChar(void* stream, wchar_t* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadPoint(void* stream, POINT* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadSize(void* stream, SIZE* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadRect(void* stream, RECT* value);

/* --- Strings -------------------------------------------------------------
 * StringA: a uint32 count, then `count` chars (the std::string overload);
 * StringW: a uint32 count, then `count` UTF-16 code units (std::wstring). No
 * terminator travels, and zeros inside the text are kept. `text` may be NULL
 * for a count of 0.
 *
 * The readers store a new buffer of *count + 1 elements, the text and a zero
 * terminator, which the caller frees with WlFree; `count` may be NULL. On a
 * failed read *text is NULL and *count 0. */
WL_EXTERN_C WL_API bool WL_CALL WlWriteStringA(void* stream, const char* text, uint32_t count);
WL_EXTERN_C WL_API bool WL_CALL WlWriteStringW(void* stream, const wchar_t* text, uint32_t count);
WL_EXTERN_C WL_API bool WL_CALL WlReadStringA(void* stream, char** text, uint32_t* count);
WL_EXTERN_C WL_API bool WL_CALL WlReadStringW(void* stream, wchar_t** text, uint32_t* count);

/* A BSTR (the wchar_t* overload): its uint32 byte length, the text, two zero
 * bytes. `value` must be a BSTR (SysAllocString...) or NULL, which is sent as
 * an empty one. The reader stores a new BSTR, the text up to its first zero
 * code unit, that the caller frees with SysFreeString; NULL on a failed
 * read. */
WL_EXTERN_C WL_API bool WL_CALL WlWriteBstr(void* stream, BSTR value);
WL_EXTERN_C WL_API bool WL_CALL WlReadBstr(void* stream, BSTR* value);

/* --- Automation values ---------------------------------------------------
 * As the VARIANT and DISPPARAMS overloads (workerlink/serialize.h has the
 * layout). WlReadVariant overwrites *value without freeing what it held;
 * the result is the caller's, for VariantClear. */
WL_EXTERN_C WL_API bool WL_CALL WlWriteVariant(void* stream, const VARIANT* value);
WL_EXTERN_C WL_API bool WL_CALL WlReadVariant(void* stream, VARIANT* value);
WL_EXTERN_C WL_API bool WL_CALL WlWriteDispParams(void* stream, const DISPPARAMS* value);
/* Overwrites *value with new rgvarg and rgdispidNamedArgs arrays (NULL for a
 * count of 0 or a count that the stream does not hold), owned by the caller:
 * free them with WlClearDispParams. */
WL_EXTERN_C WL_API bool WL_CALL WlReadDispParams(void* stream, DISPPARAMS* value);
/* Clears every argument VARIANT (VariantClear), frees both arrays with
 * WlFree and zeroes *value. For what WlReadDispParams stored, not for arrays
 * of the caller's own. NULL is ignored. */
WL_EXTERN_C WL_API void WL_CALL WlClearDispParams(DISPPARAMS* value);

/* Frees what a reader returned (a string buffer, WlReadDispParams' arrays).
 * The memory comes from CoTaskMemAlloc, so CoTaskMemFree (and runtimes that
 * free with it, such as .NET's marshaller) may free it too. NULL is
 * ignored. */
WL_EXTERN_C WL_API void WL_CALL WlFree(void* memory);

/* --- Messages ------------------------------------------------------------
 * A message for the session tables without C++: a body that starts with the
 * message id, to which the fields are appended with the functions above.
 *
 *   void* m = WlCreateMessage(5001);
 *   WlWriteI32(WlMessageStream(m), 42);
 *   funcs->Send(funcs->context, WlMessageArgOf(m));
 *   WlDestroyMessage(m);
 *
 * A table function copies the body while it runs (a request sent before the
 * handshake is queued as a copy), so a message may be destroyed, changed or
 * sent again as soon as the call returns. A message is used by one thread at
 * a time. */

/* A new message whose body holds the id (a uint32); NULL with
 * ERROR_NOT_ENOUGH_MEMORY when it cannot be made. Any id may be used: 4138
 * with a SIZE is the worker's picture announcement. */
WL_EXTERN_C WL_API void* WL_CALL WlCreateMessage(uint32_t messageID);
/* The message's body as a stream, for the WlWrite functions; valid until
 * WlDestroyMessage. NULL with ERROR_INVALID_HANDLE for NULL. */
WL_EXTERN_C WL_API void* WL_CALL WlMessageStream(void* message);
/* The value for the `message` argument of Send and SendSync of both session
 * tables (workerlink/stubs.h). NULL for NULL, which the tables refuse. */
WL_EXTERN_C WL_API void* WL_CALL WlMessageArgOf(void* message);
/* Frees a message; NULL is ignored. */
WL_EXTERN_C WL_API void WL_CALL WlDestroyMessage(void* message);

#endif
