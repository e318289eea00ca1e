/*
 * Lets a test binary start itself again in a named role and manage that process. Static
 * initializers fill the role table, main calls RunChildIfRequested before any test runs, and a
 * matching argument diverts the process into the role's function. In the parent, Start builds that
 * command line and StartCommand keeps the process handle that Wait, Kill and the destructor use.
 */
#include "support/ChildProcess.h"

#include <shellapi.h>

#include <cstring>
#include <map>
#include <string>

namespace wltest {
namespace {

// A function-local static is built on first use, so registrations from other source files work
// whatever order their initializers run in.
std::map<std::string, ChildMain>& Roles() {
    static std::map<std::string, ChildMain> roles;
    return roles;
}

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
    Roles()[name] = main;
    return true;
}

bool RunChildIfRequested(int* exitCode) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return false;
    bool ran = false;
    const std::wstring prefix = L"--child=";
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg.compare(0, prefix.size(), prefix) != 0) continue;
        std::string role(arg.begin() + prefix.size(), arg.end());
        // An unknown role yields 97 and still counts as run, so a mistyped name cannot start the
        // whole test suite in the child.
        auto it = Roles().find(role);
        *exitCode = it == Roles().end() ? 97 : it->second(argc, argv);
        ran = true;
        break;
    }
    LocalFree(argv);
    return ran;
}

std::wstring SelfPath() {
    wchar_t buf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return buf;
}

std::wstring SelfDir() {
    std::wstring path = SelfPath();
    // Without a backslash, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
        CloseHandle(process_);
    }
}

bool ChildProcess::Start(const char* role, const std::wstring& args) {
    std::wstring line = L"\"" + SelfPath() + L"\" --child=";
    line.append(role, role + strlen(role));
    if (!args.empty()) line += L" " + args;
    return StartCommand(line);
}

bool ChildProcess::StartCommand(const std::wstring& commandLine) {
    if (process_ != nullptr) return false;
    // CreateProcessW may modify its command line, so it gets a writable copy.
    std::wstring buf = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &buf[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
}

int ChildProcess::Wait(DWORD timeoutMs) {
    if (process_ == nullptr) return -1;
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

void ChildProcess::Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 99);
    // Termination is asynchronous; this gives the process up to five seconds to end.
    WaitForSingleObject(process_, 5000);
}

}  // namespace wltest
