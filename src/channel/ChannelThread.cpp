#include "channel/ChannelThread.h"

#include <process.h>

#include "channel/IPCChannel.h"

namespace wl {

ChannelThread::~ChannelThread() {
    CloseThread();
}

bool ChannelThread::HasThread() const {
    return threadHandle_ != nullptr && threadHandle_ != INVALID_HANDLE_VALUE;
}

void ChannelThread::CloseThread() {
    if (HasThread()) CloseHandle(threadHandle_);
    threadHandle_ = nullptr;
    if (runReturned_ != nullptr) CloseHandle(runReturned_);
    runReturned_ = nullptr;
}

bool ChannelThread::Start(bool suspended) {
    if (started_) return false;
    createSuspended_ = suspended;
    stopRequested_ = false;
    // A failed event only costs the early wake-up of StopWithin.
    if (runReturned_ == nullptr) runReturned_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (runReturned_ != nullptr) ResetEvent(runReturned_);
    unsigned id = 0;
    threadHandle_ = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ChannelThread::ThreadProc, this,
                       suspended ? CREATE_SUSPENDED : 0, &id));
    if (!HasThread()) {
        threadHandle_ = nullptr;
        return false;
    }
    threadID_ = id;
    started_ = true;
    suspended_ = createSuspended_;
    return true;
}

bool ChannelThread::Resume() {
    if (!HasThread()) return false;
    const DWORD previous = ResumeThread(threadHandle_);
    if (static_cast<int32_t>(previous) < 0) return false;
    if (previous == 1) suspended_ = false;
    return true;
}

uint32_t ChannelThread::Wait(uint32_t timeoutMs) {
    if (!HasThread() || !started_) return 0;
    while (suspended_) {
        if (!Resume()) break;
    }
    return WaitForSingleObject(threadHandle_, timeoutMs);
}

bool ChannelThread::Stop() {
    if (!HasThread() || !started_) return false;
    stopRequested_ = true;
    while (suspended_) {
        if (!Resume()) break;
    }
    Wait(INFINITE);
    CloseHandle(threadHandle_);
    threadHandle_ = nullptr;
    started_ = false;
    return true;
}

bool ChannelThread::StopWithin(uint32_t timeoutMs) {
    if (!HasThread() || !started_) return false;
    stopRequested_ = true;
    while (suspended_) {
        if (!Resume()) break;
    }
    HANDLE handles[2] = {threadHandle_, runReturned_};
    const DWORD count = runReturned_ != nullptr ? 2 : 1;
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    CloseHandle(threadHandle_);
    threadHandle_ = nullptr;
    started_ = false;
    return result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1;
}

unsigned __stdcall ChannelThread::ThreadProc(void* argument) {
    ChannelThread* thread = static_cast<ChannelThread*>(argument);
    thread->running_ = true;
    uint32_t result = 0;
    if (!thread->stopRequested_) result = thread->Run();
    thread->running_ = false;
    // Last touch of the object: a stop under the loader lock may free it and
    // unmap this code as soon as the event is set.
    HANDLE done = thread->runReturned_;
    if (done != nullptr) SetEvent(done);
    return result;
}

ListenerThread::~ListenerThread() {
    Stop();
}

uint32_t ListenerThread::Run() {
    while (!StopRequested()) {
        if (owner != nullptr) owner->WaitForEvent();
    }
    return 0;
}

}  // namespace wl
