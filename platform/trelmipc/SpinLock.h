// A lock for critical sections of a few instructions that never block (no
// kernel call, no allocation of note inside): cheaper than an SRW lock, whose
// calls under Wine cost tens of nanoseconds. A waiter that finds it held for
// long yields its processor. Usable with std::lock_guard and std::shared_lock
// (shared means exclusive here).
#pragma once

#include <windows.h>

#include <atomic>

namespace trelm {

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        if (!held_.exchange(true, std::memory_order_acquire)) return;
        for (unsigned spins = 0;; ++spins) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins < 128)
                    YieldProcessor();
                else
                    SwitchToThread();
            }
            if (!held_.exchange(true, std::memory_order_acquire)) return;
        }
    }
    bool try_lock() {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { held_.store(false, std::memory_order_release); }
    void lock_shared() { lock(); }
    void unlock_shared() { unlock(); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace trelm
