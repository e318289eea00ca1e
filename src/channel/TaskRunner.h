// The window thread's task runner: closures posted from any thread, run on
// the thread that owns a channel's message window, in a stated order.
//
// Order: posted tasks run first in, first out, whoever posted them; delayed
// tasks by their due time, then in posting order. Between the two there is
// none: a posted task goes through one window message (kMsgRunTasks), a
// delayed one through the runner's timer, which the window thread serves
// only once no posted message waits, as every Win32 timer.
//
// Lifetime: shared (std::shared_ptr), so that a thread-pool callback may
// hold the runner past its channel. The channel closes it on its window
// thread before it goes: pending tasks are then destroyed without running,
// and with them whatever they own (a ScopedHandle is closed), and a later
// post destroys its task at once and returns 0. A task may post, cancel and
// close; it may also run a message loop, in which the next tasks run.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/Lock.h"
#include "common/OwnerThread.h"

namespace wl {

// A move-only closure, so that it can own what it carries.
class Task {
public:
    Task() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, Task>::value>>
    Task(F f) : run_(new Model<F>(std::move(f))) {}  // NOLINT: a closure converts
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    explicit operator bool() const { return run_ != nullptr; }
    void operator()() {
        if (run_) run_->Run();
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void Run() = 0;
    };
    template <typename F>
    struct Model : Concept {
        explicit Model(F f) : f(std::move(f)) {}
        void Run() override { f(); }
        F f;
    };
    std::unique_ptr<Concept> run_;
};

// Names a posted task for CancelTask; never 0, never reused.
using TaskId = uint64_t;

// The window message that runs the posted tasks, and the runner's timer.
enum : UINT { kMsgRunTasks = 1283 };
constexpr UINT_PTR kTaskTimerID = 1;

class TaskRunner {
public:
    // For `window`, owned by the calling thread, whose window procedure hands
    // kMsgRunTasks to RunPosted and the timer kTaskTimerID to RunDue.
    // Without a window (null) the runner is closed from the start.
    static std::shared_ptr<TaskRunner> Create(HWND window);
    ~TaskRunner();

    // Any thread. The task's id, or 0 (the task destroyed) once closed.
    TaskId PostTask(Task task);
    // Any thread: runs the task not sooner than `delayMs` from now.
    TaskId PostDelayedTask(Task task, uint32_t delayMs);
    // Any thread: destroys the task unrun; false when it has run, is running
    // or was never posted. 0 is none.
    bool CancelTask(TaskId id);

    // Destroys every pending task (outside the runner's lock) and refuses
    // further posts. Before the window goes: on the window thread, or, at
    // process exit and unload, on the thread that tears the channel down.
    void Close();
    bool IsOpen() const;
    // Any thread: no task runs from now on; they wait, still owned, for
    // Close. For a channel that is to be destroyed once its dispatch returns.
    void Hold() { held_ = true; }
    const OwnerThread& Thread() const { return thread_; }
    // Pending tasks, posted and delayed, and whether `id` is one of them.
    size_t PendingCount() const;
    bool IsPending(TaskId id) const;

    // Window thread, from the window procedure: the posted tasks waiting
    // when it began (later ones go behind the next message), then the timer
    // armed for the first delayed task.
    void RunPosted();
    // Window thread, from the window procedure: the delayed tasks that are
    // due, each posted before the pass began.
    void RunDue();

private:
    explicit TaskRunner(HWND window);
    // Under lock_: asks the window for a RunPosted unless one is on its way
    // (or has waited kRepostMs, taken by a loop that did not dispatch it).
    void RequestRun();
    // Window thread: the timer for the first delayed task, or none.
    void ArmTimer();
    // Takes the next posted task, or a due delayed one of at most `last`.
    Task TakePosted();
    Task TakeDue(ULONGLONG now, TaskId last);

    mutable Lock lock_;
    HWND window_ = nullptr;  // null once closed
    OwnerThread thread_;
    TaskId lastID_ = 0;
    std::deque<std::pair<TaskId, Task>> posted_;
    // Delayed tasks by (due, id), and each one's due time by id.
    std::map<std::pair<ULONGLONG, TaskId>, Task> delayed_;
    std::map<TaskId, ULONGLONG> dueTimes_;
    std::atomic<bool> held_{false};
    bool runRequested_ = false;
    DWORD runRequestedAt_ = 0;

    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
};

}  // namespace wl
