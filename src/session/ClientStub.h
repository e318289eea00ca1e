// The host-side end of a session: the host's ClientStubFuncs table and
// callbacks, and the drawing of the worker's pixels.
#pragma once

#include <cstdint>

#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {

class ClientStub : public SessionHandler {
public:
    // Registers with the host channel (CreateSession) when callbacks is set.
    ClientStub(uint16_t channelID, ClientStubCallbacks* callbacks, uint32_t groupID,
               const wchar_t* loadName, const wchar_t* exeName, const wchar_t* appName);
    ~ClientStub() override;

    ClientStubFuncs* GetFuncs() const;

    void EndSession() override;
    bool OnMessage(uint32_t messageID, SerializeStream& stream) override;
    void OnPeerLost() override;
};

}  // namespace wl
