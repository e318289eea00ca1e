// A thread object with cooperative stop, and the channel's listener.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "common/OwnerThread.h"
#include "common/ScopedHandle.h"

namespace wl {

class IPCChannel;

class ChannelThread {
public:
    ChannelThread() = default;
    // Closes the thread handle without stopping or waiting.
    virtual ~ChannelThread() = default;
    // The thread's work; its result becomes the exit code. Must return soon
    // after StopRequested() turns true.
    virtual uint32_t Run() = 0;

    // False if already started or if the thread cannot be begun. Unless
    // suspended, returns once the thread runs (a few seconds at most).
    bool Start(bool suspended);
    bool Resume();
    // WaitForSingleObject's result, or 0 without a started thread.
    uint32_t Wait(uint32_t timeoutMs);
    // Asks Run to return and joins the thread. Never call it from the thread.
    bool Stop();
    // Stop with a bounded wait, for code that runs under the loader lock
    // (library unload; see SetExitOutsideModule): asks Run to return and
    // waits at most `timeoutMs` for the thread to end or, in that mode, to
    // leave this module's code, then closes the handle. True if it did so in
    // time. False without a started thread or on time-out; either way the
    // object is no longer started.
    bool StopWithin(uint32_t timeoutMs);

    // Under the loader lock a thread cannot finish a normal exit (that needs
    // the lock), and a thread that is still on its way out through this
    // module's code when the module is unmapped faults. While set, a thread
    // whose Run has returned calls ExitThread in a way that runs no further
    // code of this module; its exit then completes once the loader lock is
    // free, with the normal per-thread cleanup. Set for the duration of the
    // library's unload only.
    static void SetExitOutsideModule(bool enabled);

    void RequestStop() { stopRequested_ = true; }
    bool StopRequested() const { return stopRequested_; }
    bool IsStarted() const { return started_; }
    bool IsRunning() const { return running_; }
    bool IsSuspended() const { return suspended_; }
    HANDLE GetHandle() const { return threadHandle_.Get(); }
    uint32_t GetThreadID() const { return threadID_; }
    // The thread that runs Run, from its first instruction on.
    const OwnerThread& Thread() const { return thread_; }

private:
    static unsigned __stdcall ThreadProc(void* argument);
    bool HasThread() const { return threadHandle_.IsValid(); }

    ChannelThread(const ChannelThread&) = delete;
    ChannelThread& operator=(const ChannelThread&) = delete;

    bool createSuspended_ = true;
    std::atomic<bool> running_{false};
    std::atomic<bool> entered_{false};  // the thread has begun ThreadProc
    bool started_ = false;
    std::atomic<bool> stopRequested_{false};
    OwnerThread thread_;
    bool suspended_ = true;
    ScopedHandle threadHandle_;
    // Set by a thread in the unload mode once no code of this module is left
    // for it to run.
    ScopedHandle leftEvent_;
    uint32_t threadID_ = 0;
};

// Repeats the owner's WaitForEvent until asked to stop.
class ListenerThread : public ChannelThread {
public:
    // Stops (joins) the thread.
    ~ListenerThread() override;
    uint32_t Run() override;

    IPCChannel* owner = nullptr;
};

}  // namespace wl
