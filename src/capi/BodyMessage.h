// The message object of the C surface: a message whose id and fields its
// owner has already written into a stream of its own, which Write copies
// into the packet. The session tables reach it as any IPCMessage, through
// its vtable, so the tables and the wire stay as they are.
#pragma once

#include <cstdint>

#include "serialize/SerializeStream.h"
#include "workerlink/serialize.h"

namespace wl {

class BodyMessage final : public IPCMessage {
public:
    // A body holding `messageID`; IsMade() tells whether it could be stored.
    explicit BodyMessage(uint32_t messageID);

    // Appends the body to the packet stream `handle`. Called by the session
    // while a table function runs, on the thread that called it.
    bool Write(void* handle) override;

    bool IsMade() const { return made_; }
    SerializeStream& Body() { return body_; }

    static BodyMessage* FromHandle(void* handle) { return static_cast<BodyMessage*>(handle); }

private:
    SerializeStream body_;
    bool made_;
};

}  // namespace wl
