#include "remote/RemoteThread.h"

#include <utility>

#include "common/DebugLog.h"
#include "workerlink/channel.h"

namespace wl {
namespace remote {
namespace {

const UINT kTaskMessage = WM_APP + 0x523;

}  // namespace

RemoteThread& RemoteThread::Instance() {
    static RemoteThread* instance = new RemoteThread();
    return *instance;
}

RemoteThread::RemoteThread() {
    HMODULE self = nullptr;
    // The thread runs this library's code until the process ends.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&RemoteThread::Main), &self);
    started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = CreateThread(nullptr, 0, &RemoteThread::Main, this, 0, &threadID);
    if (thread == nullptr) {
        DebugLog("remote: the remote thread cannot be started (error %lu)", GetLastError());
        return;
    }
    WaitForSingleObject(started, INFINITE);
}

DWORD WINAPI RemoteThread::Main(void* self) {
    RemoteThread* t = static_cast<RemoteThread*>(self);
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
    SetEvent(t->started);
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) continue;  // nobody may end this loop but the process
        if (msg.hwnd == nullptr && msg.message == kTaskMessage) {
            t->RunTasks();
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

void RemoteThread::RunTasks() {
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> hold(taskLock);
            if (tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task.run();
        // Freed before the waiter goes on: a caller that returns and ends
        // the process finds this thread touching nothing of the heap.
        task.run = nullptr;
        if (task.done != nullptr) SetEvent(task.done);
    }
}

void RemoteThread::Queue(Task task) {
    {
        std::lock_guard<std::mutex> hold(taskLock);
        tasks.push_back(std::move(task));
    }
    PostThreadMessageW(threadID, kTaskMessage, 0, 0);
}

void RemoteThread::Run(std::function<void()> task) {
    if (GetCurrentThreadId() == threadID) {
        task();
        return;
    }
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Queue(Task{std::move(task), done});
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
}

HRESULT RemoteThread::EnsureChannel(unsigned int& slotOut) {
    slotOut = slot;
    if (channelUp) return S_OK;
    if (!CreateClientChannel("wlremote", slot)) {
        const DWORD error = GetLastError();
        DebugLog("remote: cannot create the remote objects' host channel in slot %u (error %lu)%s",
                 slot, error,
                 error == ERROR_ALREADY_EXISTS ? ": the slot is taken, WlSetRemoteChannel moves it"
                                               : "");
        return HRESULT_FROM_WIN32(error);
    }
    channelUp = true;
    return S_OK;
}

void RemoteThread::CloseChannel() {
    if (!channelUp) return;
    channelUp = false;
    DestroyClientChannelAndWait(slot, kCloseWaitMs);
}

void RemoteThread::MoveChannel(unsigned int newSlot) {
    if (newSlot == slot) return;
    if (channelUp) DestroyClientChannel(slot);
    channelUp = false;
    slot = newSlot;
}

}  // namespace remote
}  // namespace wl
