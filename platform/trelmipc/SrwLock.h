// A slim reader/writer lock usable with std::lock_guard, std::unique_lock and
// std::shared_lock. Under Wine it waits without a wineserver round trip,
// unlike the runtime's std::mutex.
#pragma once

#include <windows.h>

namespace trelm {

class SrwLock {
public:
    SrwLock() { InitializeSRWLock(&lock_); }
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() { AcquireSRWLockShared(&lock_); }
    bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != 0; }
    void unlock_shared() { ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_;
};

}  // namespace trelm
