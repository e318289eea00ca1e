// A kind of diagnostic line that a peer can make the library write as often
// as it sends a packet: a flood of such packets must not turn into a flood of
// lines (each one a call into the debugger output or the application's
// callback, on the thread that handles the packet). WL_LIMITED_LOG gives
// each call site its own limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/DebugLog.h"
#include "common/Lock.h"

namespace wl {

class LogLimit {
public:
    constexpr LogLimit() noexcept = default;
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    // Writes the line unless this kind has used its lines: kBurst at once,
    // then kPerSecond. The first line written after some were held back is
    // preceded by a line that counts them.
    void Log(const char* format, ...) WL_PRINTF_FORMAT(2, 3);

    static const uint32_t kBurst = 20;
    static const uint32_t kPerSecond = 5;

private:
    Lock lock_;
    bool started_ = false;
    uint32_t lastTick_ = 0;
    uint32_t tokenMs_ = 0;  // the lines left, in milliseconds of refill
    uint32_t suppressed_ = 0;
};

}  // namespace wl

// A line written the first time its call site runs, never again in the
// process: for a misuse by the application that would otherwise repeat
// with every call (a call made on the wrong thread).
#define WL_LOG_ONCE(...)                                            \
    do {                                                            \
        static ::std::atomic<bool> wlLogged_{false};                \
        if (!wlLogged_.exchange(true)) ::wl::DebugLog(__VA_ARGS__); \
    } while (0)

// A line of the kind above, limited per call site.
#define WL_LIMITED_LOG(...)                \
    do {                                   \
        static ::wl::LogLimit wlLogLimit_; \
        wlLogLimit_.Log(__VA_ARGS__);      \
    } while (0)
