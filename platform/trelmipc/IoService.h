// The process's service thread: one I/O completion port that carries every
// overlapped pipe operation (accepting links, their handshakes, watching
// established links for their end) plus a tick while something needs one.
// Data never passes through it; packets travel in shared memory. It runs
// for the rest of the process once started, so that no operation outlives it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "handles/ScopedHandle.h"

namespace trelm {

// An overlapped operation; the service thread calls OnIoComplete once per
// operation issued and passed to Issued().
class IoOp {
public:
    virtual ~IoOp() = default;
    virtual void OnIoComplete(DWORD error, DWORD bytes) = 0;
    OVERLAPPED* Overlapped() {
        ZeroMemory(&slot_.overlapped, sizeof(slot_.overlapped));
        slot_.op = this;
        return &slot_.overlapped;
    }

private:
    friend class IoService;
    // Standard layout, so the port's OVERLAPPED pointer leads back to the op.
    struct Slot {
        OVERLAPPED overlapped;
        IoOp* op;
    };
    Slot slot_ = {};
};

class IoService {
public:
    IoService() = default;
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    // `tick` runs on the service thread about every kTickMs while it
    // returns true, and again after RequestTicks.
    bool Start(std::function<bool()> tick);
    void RequestTicks();

    bool Associate(HANDLE handle);
    // Call right after issuing an operation on `op`, with the call's result
    // and GetLastError(). A synchronous failure (and a pipe already
    // connected) is delivered through the port like any completion.
    void Issued(IoOp* op, BOOL ok, DWORD error);

    static const DWORD kTickMs = 250;

private:
    static unsigned __stdcall ThreadMain(void* self);
    void Run();

    // Never closed once the thread runs: the service is never destroyed then.
    wl::ScopedHandle port_;
    wl::ScopedHandle thread_;
    std::function<bool()> tick_;
    std::atomic<bool> ticking_{false};
};

}  // namespace trelm
