// Holds Wine's desktop for the length of a test run (scripts/env.sh starts it
// detached, with its output on /dev/null, and ends it with the run).
//
// The desktop process (explorer.exe /desktop) is started by the first process
// of a server that makes a window, inherits that process's stderr, and lives
// while any process uses the desktop. Started by a test, it keeps that test's
// output pipe open until the last window of the run has gone, and ctest waits
// on the pipe past the test's time-out. Started by this process first, it
// holds nothing of any test's, and it stays up between tests.
#include <windows.h>

#include <cstdio>

int main() {
    // One message-only window attaches this process to the desktop, which
    // starts the desktop process if it is not running yet.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 1200 && window == nullptr; ++attempt) {
        window = CreateWindowExW(0, L"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
        if (window == nullptr) Sleep(100);
    }
    if (window == nullptr) {
        std::fprintf(stderr, "wl_desktop_hold: no window can be made\n");
        return 1;
    }
    // Ready: the one line the script waits for.
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
