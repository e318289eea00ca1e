// One session of the demo worker: the host's panel as the worker sees it.
// It renders the scene into a Vaskel32 bitmap, publishes the changed
// rectangle into the session's shared bitmap and announces it.
#pragma once

#include <stdint.h>

#include <workerlink.h>
#include <Vaskel32.h>

#include "Scene.h"

namespace demo {

class WorkerSession;

// Told when a session ends (the library calls Release); the session is
// deleted right after.
class SessionOwner {
public:
    virtual void OnSessionReleased(WorkerSession* session) = 0;
    virtual void OnFrameIntervalChanged(int milliseconds) = 0;

protected:
    ~SessionOwner() = default;
};

class WorkerSession {
public:
    // `funcs` is the stub's table, valid until Release.
    WorkerSession(ServerStubFuncs* funcs, SessionOwner* owner);
    ~WorkerSession();
    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;

    // What the factory hands back to the library.
    ServerSessionCallbacks* Callbacks() { return &callbacks_; }

    // Renders and publishes one frame once the host has given a size.
    void Tick();
    // Ends the session from this side; deletes this object (through Release).
    void Close();

private:
    static void WL_CALL ReleaseThunk(void* context);
    static bool WL_CALL OnSessionMessageThunk(void* context, uint32_t messageID, void* stream);
    static bool WL_CALL OnResizeThunk(void* context, int32_t width, int32_t height);

    bool OnSessionMessage(uint32_t messageID, void* stream);
    bool OnResize(int32_t width, int32_t height);
    bool OnHostValues(void* stream);
    bool OnFrameQuery();

    ServerStubFuncs* funcs_;
    SessionOwner* owner_;
    ServerSessionCallbacks callbacks_;
    Scene scene_;
    VaskelBitmap bitmap_ = 0;
    bool shared_ = false;  // the shared bitmap exists at the scene's size
};

}  // namespace demo
