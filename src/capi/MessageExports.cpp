// The message object's exports. A message handle is the BodyMessage's own
// address; the table argument is what WlMessageArg gives for it.
#include <new>

#include "capi/BodyMessage.h"
#include "workerlink/c.h"
#include "workerlink/stubs.h"

using wl::BodyMessage;

WL_EXTERN_C WL_API void* WL_CALL WlCreateMessage(uint32_t messageID) {
    BodyMessage* message = new (std::nothrow) BodyMessage(messageID);
    if (message == nullptr || !message->IsMade()) {
        delete message;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return message;
}

WL_EXTERN_C WL_API void* WL_CALL WlMessageStream(void* message) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return BodyMessage::FromHandle(message)->Body().AsHandle();
}

WL_EXTERN_C WL_API void* WL_CALL WlMessageArgOf(void* message) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return WlMessageArg(BodyMessage::FromHandle(message));
}

WL_EXTERN_C WL_API void WL_CALL WlDestroyMessage(void* message) {
    delete BodyMessage::FromHandle(message);
}
