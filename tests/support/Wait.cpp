/*
 * Runs the wait loop behind the polling and pumping helpers. Each round dispatches queued messages
 * if asked, checks the condition, then tests the deadline and sleeps briefly, so even a zero
 * timeout gets one check.
 */
#include "support/Wait.h"

#include <algorithm>

namespace wltest {
namespace {

// The longest a wait goes without looking at its condition.
constexpr DWORD kSliceMs = 10;

void DispatchWaiting() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

namespace detail {

::testing::AssertionResult Wait(const std::string& what,
                                const std::function<::testing::AssertionResult()>& check,
                                DWORD timeoutMs, bool pump) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (pump) DispatchWaiting();
        const ::testing::AssertionResult last = check();
        if (last) return ::testing::AssertionSuccess();
        // Unsigned subtraction stays correct when the tick count wraps past zero.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) {
            const std::string seen = last.message();
            return ::testing::AssertionFailure()
                   << "waited " << elapsed << " ms for " << what << "; last seen: "
                   << (seen.empty() ? std::string("not yet") : seen);
        }
        // Shortens the last slice to end at the deadline: with a 25 ms timeout and 18 elapsed, it
        // is 7.
        const DWORD slice = std::min(timeoutMs - elapsed, kSliceMs);
        if (pump)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, slice, QS_ALLINPUT);
        else
            Sleep(slice);
    }
}

}  // namespace detail

// New input ends the wait early, so the loop dispatches it and waits again for only the time left.
void PumpFor(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        DispatchWaiting();
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

}  // namespace wltest
