// Shared main of every test executable: a "--child=NAME" argument runs that
// child role instead of the tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "support/ChildProcess.h"
#include "support/Wait.h"

namespace {

// Windows need the desktop, which Wine starts with the first window of its
// server; on a loaded machine that may take longer than a process waits for
// it, and a process that found no desktop makes no window at all. Wait for
// one message-only window to work before anything relies on it.
bool MessageWindowWorks() {
    HWND window = CreateWindowExW(0, L"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) return false;
    DestroyWindow(window);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const ::testing::AssertionResult windows = WL_POLL_UNTIL(MessageWindowWorks(), 120000);
    if (!windows) std::fprintf(stderr, "no window can be made: %s\n", windows.message());
    int exitCode = 0;
    if (wltest::RunChildIfRequested(&exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
