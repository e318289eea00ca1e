// The benchmarks' clock: the performance counter, which every process on
// the machine shares, so a stamp taken in one process can be compared with
// another's.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace bench {

inline int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline double TicksPerSecond() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return frequency;
}

inline double TicksToUs(int64_t ticks) { return static_cast<double>(ticks) * 1e6 / TicksPerSecond(); }
inline double TicksToSeconds(int64_t ticks) { return static_cast<double>(ticks) / TicksPerSecond(); }
inline double NowSeconds() { return TicksToSeconds(Now()); }

// Spin-wait hint.
inline void CpuRelax() { YieldProcessor(); }

}  // namespace bench
