// Scoped holds of a slim reader/writer lock.
#pragma once

#include <windows.h>

namespace wl {

class SharedLockGuard {
public:
    explicit SharedLockGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~SharedLockGuard() { ReleaseSRWLockShared(&lock_); }
    SharedLockGuard(const SharedLockGuard&) = delete;
    SharedLockGuard& operator=(const SharedLockGuard&) = delete;

private:
    SRWLOCK& lock_;
};

class ExclusiveLockGuard {
public:
    explicit ExclusiveLockGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLockGuard() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
    ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

private:
    SRWLOCK& lock_;
};

}  // namespace wl
