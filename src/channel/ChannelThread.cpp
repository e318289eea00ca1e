#include "channel/ChannelThread.h"

#include <process.h>

#include "channel/IPCChannel.h"

namespace wl {
namespace {

volatile bool exitByTermination = false;

}  // namespace

void ChannelThread::SetExitByTermination(bool enabled) {
    exitByTermination = enabled;
    MemoryBarrier();
}

ChannelThread::~ChannelThread() {
    if (HasThread()) CloseHandle(threadHandle_);
}

bool ChannelThread::HasThread() const {
    return threadHandle_ != nullptr && threadHandle_ != INVALID_HANDLE_VALUE;
}

bool ChannelThread::Start(bool suspended) {
    if (started_) return false;
    createSuspended_ = suspended;
    stopRequested_ = false;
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
    const DWORD result = WaitForSingleObject(threadHandle_, timeoutMs);
    CloseHandle(threadHandle_);
    threadHandle_ = nullptr;
    started_ = false;
    return result == WAIT_OBJECT_0;
}

unsigned __stdcall ChannelThread::ThreadProc(void* argument) {
    ChannelThread* thread = static_cast<ChannelThread*>(argument);
    thread->running_ = true;
    uint32_t result = 0;
    if (!thread->stopRequested_) result = thread->Run();
    thread->running_ = false;
    // Holds no lock here, so ending the thread on the spot is safe; it must
    // not return through this module, which is about to be unmapped.
    if (exitByTermination) TerminateThread(GetCurrentThread(), result);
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
