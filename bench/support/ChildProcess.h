// A child process of a benchmark: the other side of a baseline, or a worker
// of the busy-loop load. Owns the process handle; a child still running when
// its owner goes is terminated.
#pragma once

#include <windows.h>

#include <string>

#include "common/ScopedHandle.h"

namespace bench {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `exe` (a full path) with `args` after its quoted name.
    bool Start(const std::wstring& exe, const std::wstring& args);
    // Exit code, or -1 if it does not end within `timeoutMs`.
    int Wait(DWORD timeoutMs);
    // Terminates it and waits (briefly) for the end.
    void Kill();

    HANDLE Handle() const { return process_.Get(); }
    DWORD Id() const { return pid_; }

private:
    wl::ScopedHandle process_;
    DWORD pid_ = 0;
};

// The full path of this process's executable.
std::wstring SelfPath();

}  // namespace bench
