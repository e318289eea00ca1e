/*
 * Limits log lines with a credit counted in milliseconds, so that elapsed ticks refill it
 * directly; the lock covers the accounting and is released before anything is written.
 */
#include "common/LogLimit.h"

#include <windows.h>

#include <cstdarg>
#include <mutex>

namespace wl {
namespace {

const uint32_t kMsPerLine = 1000 / LogLimit::kPerSecond;
const uint32_t kFullMs = LogLimit::kBurst * kMsPerLine;

}  // namespace

void LogLimit::Log(const char* format, ...) {
    uint32_t held = 0;
    {
        std::lock_guard<Lock> guard(lock_);
        const uint32_t now = GetTickCount();
        if (!started_) {
            started_ = true;
            tokenMs_ = kFullMs;
        } else {
            // Unsigned subtraction stays right across a wrap of the tick count.
            const uint32_t gained = now - lastTick_;
            // Comparing with the missing credit avoids overflow: at 3900 of 4000, a gain of 100 or
            // more fills it.
            tokenMs_ = gained >= kFullMs - tokenMs_ ? kFullMs : tokenMs_ + gained;
        }
        lastTick_ = now;
        if (tokenMs_ < kMsPerLine) {
            ++suppressed_;
            return;
        }
        tokenMs_ -= kMsPerLine;
        held = suppressed_;
        suppressed_ = 0;
    }
    if (held != 0) DebugLog("workerlink: %u lines like the next one were suppressed", held);
    va_list args;
    va_start(args, format);
    DebugLogV(format, args);
    va_end(args);
}

}  // namespace wl
