// The table functions that both stubs offer alike: each checks the table's
// context and forwards to the session's send paths. `Stub` is the class whose
// address the table's context holds.
#pragma once

#include <cstdint>

#include "serialize/Messages.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"
#include "workerlink/export.h"

namespace wl {

template <class Stub>
bool WL_CALL TableSend(void* context, void* message) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return static_cast<Stub*>(context)->SendRequest(MessageFromArg(message));
}

template <class Stub>
bool WL_CALL TableSendSync(void* context, void* message, uint32_t wait, void* reply) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return static_cast<Stub*>(context)->SendRequestSync(MessageFromArg(message), wait,
                                                        SerializeStream::FromHandle(reply));
}

// Answers the synchronous request that the session is handling.
template <class Stub>
bool WL_CALL TableRespond(void* context, void* body) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return static_cast<Stub*>(context)->SendResponse(SerializeStream::FromHandle(body));
}

}  // namespace wl
