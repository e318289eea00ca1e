// A worker process of one of the host channel's groups: owns its handle and
// the watch that posts a task to the channel's runner at its end. Handed to
// the kill task by Release.
//
// Threads: the channel's window thread only. The watch's callback runs on
// the thread pool and only posts; ending the watch waits for it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "channel/TaskRunner.h"
#include "common/ScopedHandle.h"

namespace wl {

class WorkerProcess {
public:
    WorkerProcess() = default;
    // Ends the watch and closes the handle; the process itself runs on.
    ~WorkerProcess();
    WorkerProcess(WorkerProcess&&) noexcept = default;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Takes `process` (0 and INVALID_HANDLE_VALUE mean none), ending the
    // watch and closing the handle held before.
    void Reset(HANDLE process);
    // The handle: 0 before any, INVALID_HANDLE_VALUE once it was terminated
    // or handed on.
    HANDLE Get() const { return handle_.Get(); }
    bool IsLive() const { return handle_.IsValid(); }
    // The process id, or 0 without a live handle. While the handle is open
    // no other process gets the id.
    DWORD Pid() const { return IsLive() ? pid_ : 0; }
    // A live handle whose process has ended.
    bool HasEnded() const;

    // Posts `onEnded` to `runner` once, when the process ends; replaces an
    // earlier watch. Without a live handle, or when the watch cannot be set
    // up, there is none (and `onEnded` is destroyed).
    void Watch(std::shared_ptr<TaskRunner> runner, Task onEnded);
    void CancelWatch();
    // The pid that the watch reports; 0 without a watch.
    DWORD WatchedPid() const;

    // Ends the watch, terminates the process (exit code 0) unless it has
    // ended, and closes the handle. True when it had ended by itself; false,
    // doing nothing more, without a live handle.
    bool Terminate();
    // Ends the watch and hands the handle on; false, keeping nothing, without
    // a live handle.
    ScopedHandle Release();

private:
    struct WatchState;
    struct WatchDeleter {
        void operator()(WatchState* watch) const;
    };

    ScopedHandle handle_;
    DWORD pid_ = 0;
    std::unique_ptr<WatchState, WatchDeleter> watch_;
};

}  // namespace wl
