// Time for spins and time-outs.
#pragma once

#include <windows.h>

#include <cstdint>

#include "TrelmIPC.h"

namespace trelm {

// Microseconds on a monotonic clock.
inline int64_t NowMicros() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency * 1000000 +
                                now.QuadPart % frequency * 1000000 / frequency);
}

// A point in time given as milliseconds from now; TRELM_WAIT_INFINITE never passes.
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : infinite_(timeoutMs == TRELM_WAIT_INFINITE),
          end_(NowMicros() + int64_t(timeoutMs) * 1000) {}
    static Deadline Never() { return Deadline(TRELM_WAIT_INFINITE); }

    bool Passed() const { return !infinite_ && NowMicros() >= end_; }
    // Milliseconds left, rounded up, for a kernel wait.
    DWORD RemainingMs() const {
        if (infinite_) return INFINITE;
        const int64_t left = end_ - NowMicros();
        return left <= 0 ? 0 : static_cast<DWORD>((left + 999) / 1000);
    }
    // The earlier of this and `ms` from now.
    Deadline Within(uint32_t ms) const {
        Deadline other(ms);
        return (!infinite_ && end_ < other.end_) ? *this : other;
    }

private:
    bool infinite_;
    int64_t end_;
};

// How long a waiter polls shared memory before it sleeps in the kernel.
// Longer than a wineserver round trip, so a busy peer is met without one;
// short enough that an idle wait costs nothing measurable.
const int64_t kSpinMicros = 50;

}  // namespace trelm
