// One side's handle on a named mutex shared by two processes.
#pragma once

#include <windows.h>

#include "common/ScopedHandle.h"

namespace wl {

class NamedMutex {
public:
    // What a wait ended with. Abandoned: the previous owner ended while
    // holding the mutex; the caller owns it now, but what it guarded may be
    // half-written.
    enum class WaitResult { Acquired, Abandoned, Busy, Failed };

    NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex, or opens it if it exists; not initially owned.
    // False if a handle is already held or the call fails.
    bool Create(const char* name);
    // Opens an existing mutex; false if a handle is held or there is none.
    bool Open(const char* name);
    // Closes the handle; false if none is held.
    bool Close();
    bool IsHeld() const { return handle.IsValid(); }

    // Waits up to `timeoutMs` (INFINITE: no limit). After Acquired or
    // Abandoned the caller owns the mutex and must Release it.
    WaitResult Wait(DWORD timeoutMs);
    void Release();

private:
    ScopedHandle handle;
};

}  // namespace wl
