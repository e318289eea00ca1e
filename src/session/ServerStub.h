// The worker-side end of a session: connects it to the worker application
// through ServerStubFuncs / ServerSessionCallbacks, and publishes its pixels.
// Created by the worker channel for each session the host opens; deletes
// itself when the session ends (EndSession).
//
// The factory, OnSessionMessage and OnResize run on the worker channel's
// window thread; Release on whichever thread ends the session.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Vaskel32.h"
#include "common/DestroySoon.h"
#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {

class ShareBitmapHolder;

class ServerStub : public SessionHandler {
public:
    // Calls the factory with the stub's table (on the channel's thread). The
    // channel registers the stub only after this returns.
    ServerStub(uint16_t channelID, ServerStubFactory factory, uint32_t groupID);
    // Calls Release, closes the shared bitmap. Only EndSession deletes a stub.
    ~ServerStub() override;

    // Leaves the channel's group and deletes the stub; while one of the
    // stub's callbacks is on the stack the deletion waits until it returns.
    // The caller must not touch the stub afterwards.
    void EndSession() override;
    bool OnMessage(uint32_t messageID, SerializeStream& stream) override;
    void OnPeerLost() override {}

    ServerStubFuncs* GetFuncs() const { return funcs.get(); }

    // The listener-thread delivery: every message but 4130, 4133 and the
    // handshake's goes to OnSessionMessage there.
    static bool TakesOnListener(uint32_t messageID);
    ListenerDelivery::MessageFilter ListenerFilter() const override { return &TakesOnListener; }
    bool OnListenerMessage(uint32_t messageID, SerializeStream& stream) override;
    // Window thread: ends a session that was ended while the listener was
    // inside it.
    void OnListenerReleased() override;

    bool OnResize(int32_t width, int32_t height);
    // Creates the shared bitmap at that size, or keeps it when it already has it.
    bool CreateBitmap(int32_t width, int32_t height);
    // Copies `rect` of `bitmap` into the shared bitmap and widens its dirty rectangle.
    bool UpdateBitmap(VaskelBitmap bitmap, const RECT& rect);
    // Own IPC name, "_", the host's IPC name, "_", the host stub's id.
    std::string BuildBitmapName() const;

    // Table function Close: EndSession, or deferred inside a callback.
    bool Close();

private:
    // One of the stub's frames that may call the worker's code: an end
    // asked inside it is done once the outermost one leaves (DestroySoon).
    class CallbackScope {
    public:
        explicit CallbackScope(ServerStub* stub) : stub_(stub), scope_(stub->destroySoon) {}
        ~CallbackScope();
    private:
        ServerStub* stub_;
        DestroySoon::Scope scope_;
    };

    void ReleaseCallbacks();

    ServerSessionCallbacks* sessionCallbacks = nullptr;
    std::unique_ptr<ServerStubFuncs> funcs;
    std::unique_ptr<ShareBitmapHolder> shareBitmap;

    // The callbacks on the stack, and an end asked for inside them.
    DestroySoon destroySoon;
    bool leftChannel = false;
    bool ending = false;
    bool constructing = true;
};

}  // namespace wl
