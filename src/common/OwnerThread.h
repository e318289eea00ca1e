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

// The check of WL_DCHECK_THREAD_OF: an object without an owner yet (null),
// such as a session handler whose channel has gone, passes.
inline void CheckThreadOf(const OwnerThread* owner, const char* file, int line, const char* rule) {
    if (owner != nullptr && !owner->IsCurrent()) ReportWrongThread(file, line, rule);
}

}  // namespace wl

// Release builds name the owner without evaluating anything.
// WL_DCHECK_THREAD_OF takes a pointer to the owner, which may be null.
#ifdef NDEBUG
#define WL_DCHECK_THREAD(owner, rule) ((void)sizeof((owner).IsCurrent()))
#define WL_DCHECK_THREAD_OF(owner, rule) ((void)sizeof(owner))
#else
#define WL_DCHECK_THREAD(owner, rule) \
    ((owner).IsCurrent() ? (void)0 : ::wl::ReportWrongThread(__FILE__, __LINE__, rule))
#define WL_DCHECK_THREAD_OF(owner, rule) ::wl::CheckThreadOf((owner), __FILE__, __LINE__, rule)
#endif
