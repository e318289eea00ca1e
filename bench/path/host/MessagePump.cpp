/*
 * Three ways to wait on the thread that owns the channel without stopping its callbacks: for a
 * condition, for a time, and for a set of handles. All of them check their limit between
 * dispatches, so a slow handler can stretch a wait.
 */
#include "MessagePump.h"

#include <vector>

namespace pathbench {
namespace {

const UINT kTickMs = 200;

// Dispatches what is waiting.
void DispatchWaiting() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Posted again because removing WM_QUIT here would hide it from the loop that should
            // end on it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        DispatchMessageW(&msg);
    }
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    // One thread timer for the life of the thread: it only wakes a wait that
    // nothing else ends, so the loop needs no timer per call.
    static thread_local UINT_PTR ticker = SetTimer(nullptr, 0, kTickMs, nullptr);
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    MSG msg;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // time-out of 0.
    while (!done()) {
        if (GetTickCount64() >= deadline) return false;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW gives 0 for WM_QUIT and -1 for an error.
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            return done();
        }
        if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == ticker) continue;
        DispatchMessageW(&msg);
    }
    return true;
}

void PumpFor(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        DispatchWaiting();
    }
}

bool WaitAllPumping(const HANDLE* handles, DWORD count, DWORD timeoutMs) {
    std::vector<HANDLE> left(handles, handles + count);
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!left.empty()) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        DWORD r = MsgWaitForMultipleObjects(static_cast<DWORD>(left.size()), left.data(), FALSE,
                                            static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        // With 3 handles left, results 0 to 2 name a finished one and 3 means input. A finished
        // handle is erased, as it would stay signaled and end every later wait at once.
        if (r < WAIT_OBJECT_0 + left.size()) {
            left.erase(left.begin() + (r - WAIT_OBJECT_0));
        } else if (r == WAIT_OBJECT_0 + left.size()) {
            DispatchWaiting();
        } else if (r != WAIT_TIMEOUT) {
            return false;
        }
    }
    return true;
}

}  // namespace pathbench
