// How long the window thread keeps a message waiting: a monitor thread posts
// one every 20 ms to a window of the test thread, which records how long
// each took to be handled; the monitor also keeps the peak of the process's
// private memory. Start and Stop on the test thread, which must pump
// messages in between.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace hostile {

class WindowProbe {
public:
    struct Stats {
        size_t samples = 0;
        double p99Ms = 0;
        double worstMs = 0;
        size_t peakPrivate = 0;  // bytes
    };

    WindowProbe();
    ~WindowProbe();
    WindowProbe(const WindowProbe&) = delete;
    WindowProbe& operator=(const WindowProbe&) = delete;

    void Start();
    // Also counts the messages still waiting as taking until now.
    Stats Stop();

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM word, LPARAM value);

    HWND window_ = nullptr;
    std::thread monitor_;
    std::atomic<bool> running_{false};
    std::atomic<size_t> peakPrivate_{0};
    std::atomic<uint32_t> posted_{0};
    std::vector<double> latencies_;  // window thread only
};

// This process's private bytes now.
size_t PrivateBytes();
// Processor time this process has used, in milliseconds.
double ProcessCpuMs();

}  // namespace hostile
