/* C++ helpers over the session tables (header-only): they take the message
 * object itself, so the `message` argument of the tables (the address just
 * past the IPCMessage part, see workerlink/stubs.h) is never written by hand.
 *
 *   PaintMessage paint(area, color);
 *   workerlink::Send(view, paint);              // view: ClientStubFuncs*
 *   workerlink::SendSync(funcs, query, 1000, reply);   // funcs: ServerStubFuncs*
 *
 * Each returns what the table function returns (and sets the same last-error
 * code); a NULL table gives false with ERROR_INVALID_HANDLE. Passing a
 * pointer where the message object belongs does not compile.
 */
#ifndef WORKERLINK_CALLS_H
#define WORKERLINK_CALLS_H

#ifdef __cplusplus

#include <stdint.h>

#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

namespace workerlink {

namespace detail {
template <class Funcs>
inline bool Send(Funcs* funcs, IPCMessage& message) {
    if (funcs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return funcs->Send(funcs->context, WlMessageArg(&message));
}
template <class Funcs>
inline bool SendSync(Funcs* funcs, IPCMessage& message, uint32_t wait, void* reply) {
    if (funcs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return funcs->SendSync(funcs->context, WlMessageArg(&message), wait, reply);
}
template <class Funcs>
inline bool Respond(Funcs* funcs, void* body) {
    if (funcs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return funcs->Respond(funcs->context, body);
}
}  // namespace detail

/* One-way request: true when sent; false with ERROR_IO_PENDING when queued
 * until the handshake (it goes out then), any other code when it failed. */
inline bool Send(ClientStubFuncs* funcs, IPCMessage& message) {
    return detail::Send(funcs, message);
}
inline bool Send(ServerStubFuncs* funcs, IPCMessage& message) {
    return detail::Send(funcs, message);
}
/* Synchronous request; the answer is appended to `reply`. */
inline bool SendSync(ClientStubFuncs* funcs, IPCMessage& message, uint32_t wait, void* reply) {
    return detail::SendSync(funcs, message, wait, reply);
}
inline bool SendSync(ServerStubFuncs* funcs, IPCMessage& message, uint32_t wait, void* reply) {
    return detail::SendSync(funcs, message, wait, reply);
}
/* Answers the synchronous request being (or last) handled. */
inline bool Respond(ClientStubFuncs* funcs, void* body) {
    return detail::Respond(funcs, body);
}
inline bool Respond(ServerStubFuncs* funcs, void* body) {
    return detail::Respond(funcs, body);
}

/* The message goes by reference: a pointer (the table's own mistake) is
 * refused at compile time. */
bool Send(ClientStubFuncs*, IPCMessage*) = delete;
bool Send(ServerStubFuncs*, IPCMessage*) = delete;
bool Send(ClientStubFuncs*, void*) = delete;
bool Send(ServerStubFuncs*, void*) = delete;
bool SendSync(ClientStubFuncs*, IPCMessage*, uint32_t, void*) = delete;
bool SendSync(ServerStubFuncs*, IPCMessage*, uint32_t, void*) = delete;

}  // namespace workerlink

#endif /* __cplusplus */

#endif
