/*
 * Supplies the tick count and tick rate that spins and deadlines are computed from. The first call
 * to either public function picks the counter for the life of the process, and both read that one
 * choice, so ticks and rate share a unit.
 */
#include "Clock.h"

#if defined(_MSC_VER)
#  include <intrin.h>
#else
#  include <cpuid.h>
#  include <x86intrin.h>
#endif

namespace trelm {
namespace {

struct ClockSource {
    bool tsc;
    int64_t ticksPerMicro;
};

bool InvariantTsc() {
#if defined(_MSC_VER)
    int regs[4];
    __cpuid(regs, 0x80000000);
    // Leaf 0x80000000 returns the highest extended leaf, so 0x80000007 is queried only where it
    // exists.
    if (static_cast<unsigned>(regs[0]) < 0x80000007u) return false;
    __cpuid(regs, 0x80000007);
    return (regs[3] & (1 << 8)) != 0;
#else
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    return (d & (1u << 8)) != 0;
#endif
}

int64_t Qpc() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Measures the time-stamp counter against the performance counter once,
// over 2 ms.
ClockSource Calibrate() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Fallback rate: 10,000,000 counts per second give 10 per microsecond; below 1 MHz it is held
    // at 1, because Deadline divides by it.
    ClockSource source = {false, frequency.QuadPart / 1000000 > 0 ? frequency.QuadPart / 1000000 : 1};
    if (!InvariantTsc()) return source;
    const int64_t q0 = Qpc();
    const int64_t t0 = static_cast<int64_t>(__rdtsc());
    int64_t q1;
    do {
        q1 = Qpc();
    } while ((q1 - q0) * 1000 < frequency.QuadPart * 2);
    const int64_t t1 = static_cast<int64_t>(__rdtsc());
    // Divides by the span measured, so a loop that overruns 2 ms does not skew the rate.
    const double micros = double(q1 - q0) * 1e6 / double(frequency.QuadPart);
    const int64_t perMicro = static_cast<int64_t>(double(t1 - t0) / micros);
    if (perMicro <= 0) return source;
    source.tsc = true;
    source.ticksPerMicro = perMicro;
    return source;
}

const ClockSource& Source() {
    // Threads racing here wait for a single calibration.
    static const ClockSource source = Calibrate();
    return source;
}

}  // namespace

int64_t ClockTicks() {
    return Source().tsc ? static_cast<int64_t>(__rdtsc()) : Qpc();
}

int64_t TicksPerMicro() { return Source().ticksPerMicro; }

}  // namespace trelm
