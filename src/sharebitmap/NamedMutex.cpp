/*
 * Wraps the Win32 named-mutex calls around one ScopedHandle: Create or Open fills it, and Wait,
 * Release and Close act only while it is held. Windows ties ownership to a thread, so Release must
 * run on the thread whose Wait got the mutex.
 */
#include "sharebitmap/NamedMutex.h"

namespace wl {

bool NamedMutex::Create(const char* name) {
    if (IsHeld() || name == nullptr) return false;
    handle.Reset(CreateMutexA(nullptr, FALSE, name));
    return IsHeld();
}

bool NamedMutex::Open(const char* name) {
    if (IsHeld() || name == nullptr) return false;
    handle.Reset(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
    return IsHeld();
}

bool NamedMutex::Close() {
    if (!IsHeld()) return false;
    handle.Close();
    return true;
}

NamedMutex::WaitResult NamedMutex::Wait(DWORD timeoutMs) {
    if (!IsHeld()) return WaitResult::Failed;
    switch (WaitForSingleObject(handle.Get(), timeoutMs)) {
    case WAIT_OBJECT_0:
        return WaitResult::Acquired;
    case WAIT_ABANDONED:
        return WaitResult::Abandoned;
    case WAIT_TIMEOUT:
        return WaitResult::Busy;
    // WAIT_FAILED ends here: the caller owns nothing and must not call Release.
    default:
        return WaitResult::Failed;
    }
}

void NamedMutex::Release() {
    if (IsHeld()) ReleaseMutex(handle.Get());
}

}  // namespace wl
