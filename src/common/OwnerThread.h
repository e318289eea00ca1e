// The thread that owns an object ("window thread only"), and the debug-build
// check of that rule. Release builds compile the check out; the owner is
// still recorded for the code that refuses calls from other threads.
#pragma once

#include <windows.h>

#include <atomic>

namespace wl {

class OwnerThread {
public:
    // The calling thread owns the object from now on.
    void Bind() { id_.store(GetCurrentThreadId(), std::memory_order_relaxed); }
    void Bind(DWORD threadID) { id_.store(threadID, std::memory_order_relaxed); }
    // False before Bind.
    bool IsCurrent() const {
        return id_.load(std::memory_order_relaxed) == GetCurrentThreadId();
    }
    DWORD Get() const { return id_.load(std::memory_order_relaxed); }

private:
    std::atomic<DWORD> id_{0};
};

// Logs the broken rule and breaks into the debugger (a crash without one).
[[noreturn]] void ReportWrongThread(const char* file, int line, const char* rule);

}  // namespace wl

// Release builds name the owner without evaluating anything.
#ifdef NDEBUG
#define WL_DCHECK_THREAD(owner, rule) ((void)sizeof((owner).IsCurrent()))
#else
#define WL_DCHECK_THREAD(owner, rule) \
    ((owner).IsCurrent() ? (void)0 : ::wl::ReportWrongThread(__FILE__, __LINE__, rule))
#endif
