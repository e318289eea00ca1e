// The performance counter, which every process on the machine shares, so a
// stamp taken in the worker can be compared with the host's clock.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace pathbench {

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

// Spin-wait hint.
inline void CpuRelax() { YieldProcessor(); }

}  // namespace pathbench
