// The worker-side end of a session: connects it to the worker application
// through ServerStubFuncs / ServerSessionCallbacks, and publishes its pixels.
// Created by the worker channel for each session the host opens; deletes
// itself when the session ends.
#pragma once

#include <cstdint>

#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {

class ShareBitmapHolder;

class ServerStub : public SessionHandler {
public:
    // Calls the factory with the stub's table (on the channel's thread).
    ServerStub(uint16_t channelID, ServerStubFactory factory, uint32_t groupID);
    ~ServerStub() override;

    void EndSession() override;
    bool OnMessage(uint32_t messageID, SerializeStream& stream) override;
    void OnPeerLost() override {}
};

}  // namespace wl
