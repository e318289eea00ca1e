// One session of the demo worker: the host's panel as the worker sees it.
// It renders the scene into a Vaskel32 bitmap, publishes the changed
// rectangle into the session's shared bitmap and announces it.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <vector>

#include <workerlink.h>
#include <Vaskel32.h>

#include "Scene.h"
#include "StubAdapters.h"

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

class WorkerSession : public wlapp::ServerSessionAdapter {
public:
    // `funcs` is the stub's table, valid until Release. Callbacks() is what
    // the factory hands back to the library.
    WorkerSession(ServerStubFuncs* funcs, SessionOwner* owner);
    ~WorkerSession() override;

    // Renders and publishes one frame once the host has given a size.
    void Tick();
    // Ends the session from this side; deletes this object (through Release).
    void Close();

private:
    void OnRelease() override;
    bool OnSessionMessage(uint32_t messageID, void* stream) override;
    bool OnResize(int32_t width, int32_t height) override;
    void OnHostValues(const workerlink::HostValues& values);
    // The scene is the main thread's: from the listener (delivery=listener)
    // `work` waits for the next Tick.
    void OnMainThread(std::function<void()> work);

    SessionOwner* owner_;
    workerlink::MessageDispatcher messages_;
    Scene scene_;
    VaskelBitmap bitmap_ = 0;
    bool shared_ = false;  // the shared bitmap exists at the scene's size
    const DWORD mainThread_ = GetCurrentThreadId();
    std::mutex inboxLock_;
    std::vector<std::function<void()>> inbox_;  // under inboxLock_
};

}  // namespace demo
