#include "group/WorkerProcess.h"

#include <utility>

#include "group/WorkerLaunch.h"

namespace wl {

struct WorkerProcess::WatchState {
    HANDLE wait = nullptr;
    ScopedHandle process;  // our own duplicate: the owner may close its handle first
    std::shared_ptr<TaskRunner> runner;
    Task onEnded;
    DWORD pid = 0;

    // Once (WT_EXECUTEONLYONCE), on the thread pool.
    static void CALLBACK Fired(void* context, BOOLEAN timedOut) {
        WatchState* watch = static_cast<WatchState*>(context);
        // Refused once the channel's runner has closed: nobody waits for it.
        watch->runner->PostTask(std::move(watch->onEnded));
    }
};

void WorkerProcess::WatchDeleter::operator()(WatchState* watch) const {
    // Waits for a callback in progress.
    if (watch->wait != nullptr) UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
    delete watch;
}

WorkerProcess::~WorkerProcess() {
    watch_.reset();
}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    if (this != &other) {
        watch_ = std::move(other.watch_);
        handle_ = std::move(other.handle_);
        pid_ = other.pid_;
    }
    return *this;
}

void WorkerProcess::Reset(HANDLE process) {
    watch_.reset();
    handle_.Reset(process);
    pid_ = IsLive() ? GetProcessId(handle_.Get()) : 0;
}

bool WorkerProcess::HasEnded() const {
    return IsLive() && WaitForSingleObject(handle_.Get(), 0) == WAIT_OBJECT_0;
}

void WorkerProcess::Watch(std::shared_ptr<TaskRunner> runner, Task onEnded) {
    watch_.reset();
    if (!IsLive() || !runner) return;
    std::unique_ptr<WatchState, WatchDeleter> watch(new WatchState);
    watch->runner = std::move(runner);
    watch->onEnded = std::move(onEnded);
    watch->pid = Pid();
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle_.Get(), GetCurrentProcess(), &duplicate,
                         SYNCHRONIZE, FALSE, 0))
        return;
    watch->process.Reset(duplicate);
    if (!RegisterWaitForSingleObject(&watch->wait, watch->process.Get(), &WatchState::Fired,
                                     watch.get(), INFINITE, WT_EXECUTEONLYONCE)) {
        watch->wait = nullptr;
        return;
    }
    watch_ = std::move(watch);
}

void WorkerProcess::CancelWatch() {
    watch_.reset();
}

// A message already queued survives the end of its watch, so its pid may differ from this one.
DWORD WorkerProcess::WatchedPid() const {
    return watch_ ? watch_->pid : 0;
}

bool WorkerProcess::Terminate() {
    watch_.reset();
    if (!IsLive()) return false;
    const bool ended = TerminateProcessHandle(handle_.Take());
    handle_.Reset(INVALID_HANDLE_VALUE);
    return ended;
}

ScopedHandle WorkerProcess::Release() {
    watch_.reset();
    if (!IsLive()) {
        handle_.Reset(INVALID_HANDLE_VALUE);
        return ScopedHandle();
    }
    ScopedHandle handed(handle_.Take());
    handle_.Reset(INVALID_HANDLE_VALUE);
    return handed;
}

}  // namespace wl
