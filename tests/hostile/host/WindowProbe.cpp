/*
 * Measures how late a window's thread gets to its messages, and the peak of private memory
 * meanwhile. Between Start and Stop a monitor thread posts a time stamp to a message-only window
 * about every 20 ms, and the window procedure records each stamp's age on the thread that created
 * the window. That thread has to pump messages while the probe runs, and it is also the one to
 * call Stop, which drains the queue before it sums up.
 */
#include "host/WindowProbe.h"

#include <psapi.h>

#include <algorithm>

namespace hostile {
namespace {

const UINT kProbeMessage = WM_APP + 0x51;
const wchar_t kProbeClass[] = L"HostileWindowProbe";
const DWORD kPeriodMs = 20;

int64_t NowMicros() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder are scaled apart, since the full counter times 1000000 could
    // overflow. At 10000000 ticks a second, 25000000 ticks give 2000000 + 500000 microseconds.
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

}  // namespace

size_t PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return 0;
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& t) {
        // FILETIME counts units of 100 ns, so 25000 units are 2.5 ms.
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

WindowProbe::WindowProbe() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WindowProbe::WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kProbeClass;
    RegisterClassExW(&wc);  // fails harmlessly for the second probe
    window_ = CreateWindowExW(0, kProbeClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    // Messages sent during creation find a null pointer here and go to DefWindowProcW.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

WindowProbe::~WindowProbe() {
    // Destroying a thread that is still joinable would terminate the process.
    if (running_) Stop();
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

LRESULT CALLBACK WindowProbe::WindowProc(HWND hwnd, UINT message, WPARAM word, LPARAM value) {
    WindowProbe* probe = reinterpret_cast<WindowProbe*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kProbeMessage && probe != nullptr) {
        const uint32_t sent = static_cast<uint32_t>(value);
        const uint32_t now = static_cast<uint32_t>(NowMicros());
        // Only the low 32 bits of the time travel in the message; unsigned subtraction stays right
        // across a wrap: sent 4294967290, now 10 gives 16 microseconds.
        probe->latencies_.push_back(double(now - sent) / 1000.0);
        probe->posted_.fetch_sub(1);
        return 0;
    }
    return DefWindowProcW(hwnd, message, word, value);
}

void WindowProbe::Start() {
    latencies_.clear();
    posted_ = 0;
    peakPrivate_ = PrivateBytes();
    running_ = true;
    monitor_ = std::thread([this] {
        while (running_) {
            // Counted before the post, so the handler cannot take the count below zero.
            posted_.fetch_add(1);
            PostMessageW(window_, kProbeMessage, 0,
                         static_cast<LPARAM>(static_cast<uint32_t>(NowMicros())));
            const size_t now = PrivateBytes();
            if (now > peakPrivate_) peakPrivate_ = now;
            Sleep(kPeriodMs);
        }
    });
}

WindowProbe::Stats WindowProbe::Stop() {
    running_ = false;
    // After the join nothing more is posted, so the drain below has an end.
    monitor_.join();
    // Handles what has been posted; a message that never came counts at its
    // age now, through the handling itself.
    MSG msg;
    while (posted_ > 0 && PeekMessageW(&msg, window_, kProbeMessage, kProbeMessage, PM_REMOVE))
        DispatchMessageW(&msg);
    Stats stats;
    stats.samples = latencies_.size();
    stats.peakPrivate = peakPrivate_;
    if (latencies_.empty()) return stats;
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    stats.worstMs = sorted.back();
    // With 200 samples this is index 198, the second largest; up to 100 samples it is the last
    // index, so p99Ms equals worstMs.
    stats.p99Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    return stats;
}

}  // namespace hostile
