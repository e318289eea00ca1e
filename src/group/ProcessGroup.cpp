#include "group/ProcessGroup.h"

#include <mutex>
#include <utility>

namespace wl {
namespace {

void Cancel(TaskRunner* runner, TaskId& task) {
    if (runner != nullptr && task != 0) runner->CancelTask(task);
    task = 0;
}

TaskId Post(TaskRunner* runner, Task task, uint32_t delayMs) {
    return runner != nullptr ? runner->PostDelayedTask(std::move(task), delayMs) : 0;
}

}  // namespace

SessionHandler* ProcessGroup::FindHandler(uint32_t id) const {
    const HandlerMap::const_iterator it = handlers_.find(id);
    return it != handlers_.end() ? it->second : nullptr;
}

ProcessGroup::HandlerMap ProcessGroup::TakeHandlers() {
    HandlerMap taken;
    taken.swap(handlers_);
    return taken;
}

void ProcessGroup::SetPeerName(const std::string& name) {
    std::lock_guard<Lock> guard(nameLock_);
    peerName_ = name;
}

void ProcessGroup::AdoptNames(const std::wstring& load, const std::wstring& exe,
                              const std::wstring& app) {
    if (loadName_.empty()) loadName_ = load;
    if (exeName_.empty()) exeName_ = exe;
    if (appName_.empty()) appName_ = app;
}

void ProcessGroup::SetLaunchArguments(const std::wstring& text, bool passChannelID) {
    launchArguments_ = text;
    passChannelID_ = passChannelID;
}

void ProcessGroup::DelayLaunch(TaskRunner* runner, Task launch, uint32_t delayMs) {
    state_ = ProcessState::Launching;
    launchDelayed_ = true;
    Cancel(runner, launchTask_);
    launchTask_ = Post(runner, std::move(launch), delayMs);
}

bool ProcessGroup::TakeDueLaunch() {
    if (!launchDelayed_) return false;
    launchDelayed_ = false;
    return state_ == ProcessState::Launching;
}

void ProcessGroup::ProcessCreated(ScopedHandle process) {
    process_.Reset(process.Take());
    if (state_ != ProcessState::Ready) state_ = ProcessState::Created;
}

void ProcessGroup::WatchProcess(std::shared_ptr<TaskRunner> runner, Task onEnded) {
    process_.Watch(std::move(runner), std::move(onEnded));
}

void ProcessGroup::Reported(TaskRunner* runner, const std::string& name, ULONGLONG now) {
    SetPeerName(name);
    state_ = ProcessState::Ready;
    readySince_ = now;
    if (launchDelayed_) {
        launchDelayed_ = false;
        Cancel(runner, launchTask_);
    }
}

void ProcessGroup::ForgetPeer() {
    if (peerName_.empty()) return;
    std::lock_guard<Lock> guard(nameLock_);
    peerName_.clear();
}

void ProcessGroup::CountLoss(ULONGLONG now, ULONGLONG settledMs) {
    // A worker that served a while was no crash loop: the spacing starts afresh.
    if (state_ == ProcessState::Ready && readySince_ != 0 && now - readySince_ >= settledMs)
        quickLosses_ = 0;
    if (quickLosses_ < 0xFFFF) ++quickLosses_;
    if (!peerName_.empty()) lostPeerName_ = peerName_;
}

void ProcessGroup::GoIdle(TaskRunner* runner) {
    state_ = ProcessState::Idle;
    if (launchDelayed_) {
        launchDelayed_ = false;
        Cancel(runner, launchTask_);
    }
    ForgetPeer();
}

void ProcessGroup::ArmQuit(TaskRunner* runner, Task quit, uint32_t delayMs) {
    Cancel(runner, quitTask_);
    quitTask_ = Post(runner, std::move(quit), delayMs);
}

void ProcessGroup::CancelQuit(TaskRunner* runner) {
    Cancel(runner, quitTask_);
}

void ProcessGroup::ArmEndedGrace(TaskRunner* runner, Task lose, uint32_t delayMs) {
    Cancel(runner, endedTask_);
    endedTask_ = Post(runner, std::move(lose), delayMs);
}

void ProcessGroup::CancelEndedGrace(TaskRunner* runner) {
    Cancel(runner, endedTask_);
}

}  // namespace wl
