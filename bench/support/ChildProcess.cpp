/*
 * Starts a child, waits for it with a time limit and terminates it on request or on destruction,
 * all through one owned process handle.
 */
#include "ChildProcess.h"

namespace bench {

ChildProcess::~ChildProcess() {
    if (process_ && WaitForSingleObject(process_.Get(), 0) != WAIT_OBJECT_0)
        TerminateProcess(process_.Get(), 99);
}

bool ChildProcess::Start(const std::wstring& exe, const std::wstring& args) {
    // A named string, since CreateProcessW may write into the command line it is given; the quotes
    // keep a path with spaces in one piece.
    std::wstring line = L"\"" + exe + L"\" " + args;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    CloseHandle(info.hThread);
    process_.Reset(info.hProcess);
    pid_ = info.dwProcessId;
    return true;
}

int ChildProcess::Wait(DWORD timeoutMs) {
    if (!process_ || WaitForSingleObject(process_.Get(), timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.Get(), &code);
    return static_cast<int>(code);
}

void ChildProcess::Kill() {
    if (!process_) return;
    TerminateProcess(process_.Get(), 99);
    WaitForSingleObject(process_.Get(), 5000);
}

std::wstring SelfPath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off; the result is then empty.
    return std::wstring(path, length < MAX_PATH ? length : 0);
}

}  // namespace bench
