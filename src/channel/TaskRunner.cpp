#include "channel/TaskRunner.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/LogLimit.h"

namespace wl {
namespace {

// A kMsgRunTasks not handled after this long was taken by a loop that did
// not dispatch it: the next post asks again.
constexpr DWORD kRepostMs = 250;
// A timer may come a little before its time by the performance counter.
constexpr ULONGLONG kEarlyMs = 1;

// Milliseconds of the performance counter: the tick count moves in steps of
// up to 16 ms on Windows, which would send a task due after 10 ms round
// the timer twice.
ULONGLONG NowMs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart / frequency * 1000 +
                                  now.QuadPart % frequency * 1000 / frequency);
}

}  // namespace

std::shared_ptr<TaskRunner> TaskRunner::Create(HWND window) {
    return std::shared_ptr<TaskRunner>(new TaskRunner(window));
}

TaskRunner::TaskRunner(HWND window) : window_(window) {
    thread_.Bind();
}

TaskRunner::~TaskRunner() = default;

TaskId TaskRunner::PostTask(Task task) {
    std::unique_lock<Lock> guard(lock_);
    if (window_ == nullptr) {
        guard.unlock();
        return 0;  // `task` goes here, outside the lock
    }
    const TaskId id = ++lastID_;
    posted_.emplace_back(id, std::move(task));
    RequestRun();
    return id;
}

TaskId TaskRunner::PostDelayedTask(Task task, uint32_t delayMs) {
    const bool here = thread_.IsCurrent();
    std::unique_lock<Lock> guard(lock_);
    if (window_ == nullptr) {
        guard.unlock();
        return 0;
    }
    const TaskId id = ++lastID_;
    const ULONGLONG due = NowMs() + delayMs;
    const bool first = delayed_.empty() || std::make_pair(due, id) < delayed_.begin()->first;
    delayed_.emplace(std::make_pair(due, id), std::move(task));
    dueTimes_.emplace(id, due);
    if (!first) return id;
    // The timer belongs to the window thread: another thread has it re-armed
    // there.
    if (!here) {
        RequestRun();
        return id;
    }
    guard.unlock();
    ArmTimer();
    return id;
}

bool TaskRunner::CancelTask(TaskId id) {
    if (id == 0) return false;
    Task gone;
    {
        std::lock_guard<Lock> guard(lock_);
        const auto due = dueTimes_.find(id);
        if (due != dueTimes_.end()) {
            const auto it = delayed_.find(std::make_pair(due->second, id));
            gone = std::move(it->second);
            delayed_.erase(it);
            dueTimes_.erase(due);
        } else {
            const auto it = std::find_if(posted_.begin(), posted_.end(),
                                         [id](const auto& entry) { return entry.first == id; });
            if (it == posted_.end()) return false;
            gone = std::move(it->second);
            posted_.erase(it);
        }
    }
    // A timer left armed for it finds nothing due and re-arms.
    return true;
}

void TaskRunner::Close() {
    std::deque<std::pair<TaskId, Task>> posted;
    std::map<std::pair<ULONGLONG, TaskId>, Task> delayed;
    HWND window = nullptr;
    {
        std::lock_guard<Lock> guard(lock_);
        window = window_;
        window_ = nullptr;
        posted.swap(posted_);
        delayed.swap(delayed_);
        dueTimes_.clear();
    }
    if (window != nullptr) KillTimer(window, kTaskTimerID);
    // The tasks go here, unrun, with what they own. A destructor that posts
    // is refused.
    posted.clear();
    delayed.clear();
}

bool TaskRunner::IsOpen() const {
    std::lock_guard<Lock> guard(lock_);
    return window_ != nullptr;
}

size_t TaskRunner::PendingCount() const {
    std::lock_guard<Lock> guard(lock_);
    return posted_.size() + delayed_.size();
}

bool TaskRunner::IsPending(TaskId id) const {
    std::lock_guard<Lock> guard(lock_);
    if (dueTimes_.count(id) != 0) return true;
    return std::any_of(posted_.begin(), posted_.end(),
                       [id](const auto& entry) { return entry.first == id; });
}

void TaskRunner::RequestRun() {
    if (runRequested_ && GetTickCount() - runRequestedAt_ < kRepostMs) return;
    // Under the lock, so that the window cannot go (Close) in between and
    // its handle be another window's.
    runRequested_ = PostMessageW(window_, kMsgRunTasks, 0, 0) != FALSE;
    runRequestedAt_ = GetTickCount();
    // Lost, the tasks wait for the next post, or the next timer's pass.
    if (!runRequested_)
        WL_LIMITED_LOG("Post failed: TaskRunner  the channel's thread is told of its tasks later");
}

Task TaskRunner::TakePosted() {
    std::lock_guard<Lock> guard(lock_);
    if (window_ == nullptr || held_ || posted_.empty()) return Task();
    Task task = std::move(posted_.front().second);
    posted_.pop_front();
    return task;
}

Task TaskRunner::TakeDue(ULONGLONG now, TaskId last) {
    std::lock_guard<Lock> guard(lock_);
    if (window_ == nullptr || held_) return Task();
    for (auto it = delayed_.begin(); it != delayed_.end() && it->first.first <= now; ++it) {
        if (it->first.second > last) continue;  // posted during this pass
        Task task = std::move(it->second);
        dueTimes_.erase(it->first.second);
        delayed_.erase(it);
        return task;
    }
    return Task();
}

void TaskRunner::RunPosted() {
    WL_DCHECK_THREAD(thread_, "a task runner runs its tasks on its window thread only");
    size_t count = 0;
    {
        std::lock_guard<Lock> guard(lock_);
        runRequested_ = false;
        count = posted_.size();
    }
    for (; count > 0; --count) {
        Task task = TakePosted();
        if (!task) break;
        task();
    }
    ArmTimer();
}

void TaskRunner::RunDue() {
    WL_DCHECK_THREAD(thread_, "a task runner runs its tasks on its window thread only");
    TaskId last = 0;
    {
        std::lock_guard<Lock> guard(lock_);
        if (window_ == nullptr) return;
        KillTimer(window_, kTaskTimerID);
        last = lastID_;
    }
    const ULONGLONG now = NowMs() + kEarlyMs;
    for (;;) {
        Task task = TakeDue(now, last);
        if (!task) break;
        task();
    }
    // Posted tasks whose message was lost run here at the latest.
    {
        std::lock_guard<Lock> guard(lock_);
        if (!posted_.empty() && window_ != nullptr) RequestRun();
    }
    ArmTimer();
}

void TaskRunner::ArmTimer() {
    HWND window = nullptr;
    ULONGLONG due = 0;
    {
        std::lock_guard<Lock> guard(lock_);
        if (window_ == nullptr) return;
        window = window_;
        if (delayed_.empty()) {
            KillTimer(window, kTaskTimerID);
            return;
        }
        due = delayed_.begin()->first.first;
    }
    const ULONGLONG now = NowMs();
    const ULONGLONG wait = due > now ? due - now : 0;
    const UINT elapse = static_cast<UINT>(
        std::min<ULONGLONG>(std::max<ULONGLONG>(wait, USER_TIMER_MINIMUM), 0x7FFFFFFF));
    SetTimer(window, kTaskTimerID, elapse, nullptr);
}

}  // namespace wl
