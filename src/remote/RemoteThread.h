// The remote layer's own thread: it owns the host channel of the surrogates
// and runs its message loop, so that WlCreateRemoteObject and the proxies
// work from any thread, in any apartment or none, without a loop of the
// caller's. Everything that must happen on the channel's thread (the channel
// itself, creating and destroying stubs, the stubs' callbacks) runs here.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace wl {
namespace remote {

class RemoteThread {
public:
    // The process's one thread, started on first use. It keeps the library
    // loaded (pinned) from then on: its code must outlive the thread.
    static RemoteThread& Instance();

    // Runs `task` on the thread and returns when it has run (at once on the
    // thread itself). Must not be called with a lock that a task takes.
    void Run(std::function<void()> task);

    // The host channel in the current slot, created when missing. On the
    // thread. S_OK, or the HRESULT of CreateClientChannel's error.
    HRESULT EnsureChannel(unsigned int& slot);
    // Ends the channel when no surrogate is left: each is asked to quit and
    // waited for (at most kCloseWaitMs, then terminated). Nothing of the
    // layer then runs in the process, and a process that ends finds no
    // channel of this thread to tear down. On the thread.
    void CloseChannel();
    static const uint32_t kCloseWaitMs = 2000;

    // The slot for channels created from now on (63 unless moved). A
    // channel already made in another slot is destroyed. On the thread.
    void MoveChannel(unsigned int slot);

    static const unsigned int kDefaultSlot = 63;

private:
    RemoteThread();
    static DWORD WINAPI Main(void* self);
    void RunTasks();

    DWORD threadID = 0;
    HANDLE thread = nullptr;
    HANDLE started = nullptr;

    struct Task {
        std::function<void()> run;
        HANDLE done;  // set once the task and what it holds are gone; may be null
    };
    void Queue(Task task);

    // Protects `tasks`.
    std::mutex taskLock;
    std::deque<Task> tasks;

    // On the thread only.
    unsigned int slot = kDefaultSlot;
    bool channelUp = false;
};

}  // namespace remote
}  // namespace wl
