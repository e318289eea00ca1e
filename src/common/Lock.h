// The library's one lock type: a slim reader/writer lock that a thread may
// take exclusively more than once (lock/unlock, for std::lock_guard and
// std::unique_lock), or shared (lock_shared/unlock_shared, for
// std::shared_lock) while it does not hold it exclusively.
//
// It needs neither set-up nor clean-up: a plain static one is usable from
// the first instruction of the library to the last, also by thread-pool work
// items that still run while the library's other statics are being torn
// down.
#pragma once

#include <windows.h>

#include <atomic>

namespace wl {

class Lock {
public:
    constexpr Lock() noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() {
        const DWORD self = GetCurrentThreadId();
        // Only this thread can have stored its own id.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        AcquireSRWLockExclusive(&srw_);
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    bool try_lock() {
        const DWORD self = GetCurrentThreadId();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (TryAcquireSRWLockExclusive(&srw_) == 0) return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() {
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&srw_);
    }

    void lock_shared() { AcquireSRWLockShared(&srw_); }
    void unlock_shared() { ReleaseSRWLockShared(&srw_); }

    // Whether the calling thread holds the lock exclusively.
    bool IsHeldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId();
    }

private:
    SRWLOCK srw_ = SRWLOCK_INIT;
    std::atomic<DWORD> owner_{0};
    int depth_ = 0;  // written by the holder only
};

}  // namespace wl
