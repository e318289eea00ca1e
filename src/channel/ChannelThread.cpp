#include "channel/ChannelThread.h"

#include <process.h>

#include "channel/IPCChannel.h"

namespace wl {
namespace {

std::atomic<bool> exitOutsideModule{false};

// How long Start waits for a new thread to enter this module's code.
constexpr DWORD kEntryWaitMs = 5000;

// Ends the calling thread with a normal ExitThread that no code of this
// module runs after: ExitThread is queued as an APC and runs inside the
// alertable wait that signals `left`, on the thread's own handle, which
// cannot end before the thread does. A terminated thread would skip the
// loader's per-thread cleanup, and under Wine leave its freed TEB on the
// loader's TLS list, which the next load of a module with TLS data then
// corrupts. Terminates only if the APC cannot be queued.
void ExitOutsideModule(HANDLE left, DWORD code) {
    if (QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(&ExitThread)),
                     GetCurrentThread(), code) != 0) {
        if (left != nullptr) SignalObjectAndWait(left, GetCurrentThread(), INFINITE, TRUE);
        SleepEx(INFINITE, TRUE);  // the signal failed: the APC runs here
    }
    TerminateThread(GetCurrentThread(), code);
}

}  // namespace

void ChannelThread::SetExitOutsideModule(bool enabled) {
    exitOutsideModule = enabled;
}

bool ChannelThread::Start(bool suspended) {
    if (started_) return false;
    createSuspended_ = suspended;
    stopRequested_ = false;
    entered_ = false;
    if (!leftEvent_) leftEvent_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!leftEvent_) return false;
    ResetEvent(leftEvent_.Get());
    unsigned id = 0;
    threadHandle_.Reset(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ChannelThread::ThreadProc, this,
                       suspended ? CREATE_SUSPENDED : 0, &id)));
    if (!HasThread()) {
        threadHandle_.Take();  // 0 or an invalid value: nothing to close
        return false;
    }
    threadID_ = id;
    started_ = true;
    suspended_ = createSuspended_;
    // A thread that has not begun yet when the library unloads would begin
    // later, in unmapped code: the unload cannot wait for it (a new thread's
    // start needs the loader lock the unload holds). Begun before Start
    // returns, it is one the unload can stop.
    const DWORD since = GetTickCount();
    while (!suspended && !entered_ && GetTickCount() - since < kEntryWaitMs) Sleep(1);
    return true;
}

bool ChannelThread::Resume() {
    if (!HasThread()) return false;
    const DWORD previous = ResumeThread(threadHandle_.Get());
    if (static_cast<int32_t>(previous) < 0) return false;
    if (previous == 1) suspended_ = false;
    return true;
}

uint32_t ChannelThread::Wait(uint32_t timeoutMs) {
    if (!HasThread() || !started_) return 0;
    while (suspended_) {
        if (!Resume()) break;
    }
    return WaitForSingleObject(threadHandle_.Get(), timeoutMs);
}

bool ChannelThread::Stop() {
    if (!HasThread() || !started_) return false;
    stopRequested_ = true;
    while (suspended_) {
        if (!Resume()) break;
    }
    Wait(INFINITE);
    threadHandle_.Close();
    started_ = false;
    return true;
}

bool ChannelThread::StopWithin(uint32_t timeoutMs) {
    if (!HasThread() || !started_) return false;
    stopRequested_ = true;
    while (suspended_) {
        if (!Resume()) break;
    }
    // Under the loader lock the thread's end cannot complete: its having left
    // this module's code counts as its end.
    const HANDLE ends[2] = {threadHandle_.Get(), leftEvent_.Get()};
    const DWORD result = WaitForMultipleObjects(2, ends, FALSE, timeoutMs);
    threadHandle_.Close();
    started_ = false;
    return result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1;
}

unsigned __stdcall ChannelThread::ThreadProc(void* argument) {
    ChannelThread* thread = static_cast<ChannelThread*>(argument);
    thread->thread_.Bind();
    thread->entered_ = true;
    thread->running_ = true;
    uint32_t result = 0;
    if (!thread->stopRequested_) result = thread->Run();
    thread->running_ = false;
    // Holds no lock here; it must not return through this module, which is
    // about to be unmapped.
    if (exitOutsideModule) ExitOutsideModule(thread->leftEvent_.Get(), result);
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
