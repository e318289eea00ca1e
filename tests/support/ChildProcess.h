// Multi-process tests: the test binary re-launches itself in a child role.
//
//   WL_CHILD_MAIN(echo) { ... return 0; }      // runs for "--child=echo"
//   ChildProcess child;
//   ASSERT_TRUE(child.Start("echo", L"extra args"));
//   EXPECT_EQ(0, child.Wait(10000));
#pragma once

#include <windows.h>

#include <string>

namespace wltest {

using ChildMain = int (*)(int argc, wchar_t** argv);

// Registers a child role; used through WL_CHILD_MAIN.
bool RegisterChild(const char* name, ChildMain main);
// Runs the role named by "--child=NAME" in argv; returns true and sets
// *exitCode if there was one.
bool RunChildIfRequested(int* exitCode);

// Path of the running executable, and of its folder with a trailing backslash.
std::wstring SelfPath();
std::wstring SelfDir();

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts this executable with "--child=role" and `args` after it.
    bool Start(const char* role, const std::wstring& args = L"");
    // Starts another executable with a full command line.
    bool StartCommand(const std::wstring& commandLine);
    // Exit code, or -1 if the child is still running after `timeoutMs`.
    int Wait(DWORD timeoutMs);
    void Kill();
    HANDLE Handle() const { return process_; }
    DWORD Id() const { return pid_; }

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

}  // namespace wltest

#define WL_CHILD_MAIN(role)                                                        \
    static int wl_child_##role(int argc, wchar_t** argv);                          \
    static const bool wl_child_registered_##role =                                 \
        ::wltest::RegisterChild(#role, wl_child_##role);                           \
    static int wl_child_##role(int argc, wchar_t** argv)
