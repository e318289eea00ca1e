/*
 * Grants or refuses a polling period from a running estimate of free processors. Begin refreshes
 * the estimate when it is due and takes a spinner slot for each spin it grants; End gives the slot
 * back and reports the time polled and whether the thread was preempted, which steer later
 * decisions. Most of the state is relaxed atomics, so a decision may rest on slightly old values.
 */
#include "SpinPolicy.h"

#include <windows.h>

#include <algorithm>

#include "Clock.h"

namespace trelm {
namespace {

int CountBits(DWORD_PTR mask) {
    int count = 0;
    // Clears the lowest set bit each turn: binary 1100 becomes 1000, then 0, which counts 2.
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

int AffinityProcessors(int fallback) {
    DWORD_PTR process = 0, system = 0;
    // The call can succeed with a mask of 0 when the process spans processor groups.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return fallback;
    return CountBits(process);
}

uint64_t FileTimeValue(const FILETIME& t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

SpinPolicy& SpinPolicy::Instance() {
    static SpinPolicy policy;
    return policy;
}

SpinPolicy::SpinPolicy() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    systemProcessors_ = std::max(1, int(system.dwNumberOfProcessors));
    const int processors = AffinityProcessors(systemProcessors_);
    processors_.store(processors, std::memory_order_relaxed);
    // Until the first sample: as free as the processors allow.
    freeCentis_.store(processors * 100, std::memory_order_relaxed);
}

void SpinPolicy::Sample(int64_t now) {
    // One thread samples at a time; others go on with the last estimate instead of waiting. The
    // acquire pairs with the release at the end and protects the plain last-sample fields.
    if (sampling_.exchange(true, std::memory_order_acquire)) return;
    // Moved on before the system calls, so a failed GetSystemTimes is not retried by every caller.
    nextSample_.store(now + kSampleMicros * TicksPerMicro(), std::memory_order_relaxed);
    if (now >= nextAffinity_.load(std::memory_order_relaxed)) {
        nextAffinity_.store(now + kAffinityMicros * TicksPerMicro(), std::memory_order_relaxed);
        processors_.store(AffinityProcessors(systemProcessors_), std::memory_order_relaxed);
    }
    FILETIME idleTime, kernelTime, userTime;
    if (GetSystemTimes(&idleTime, &kernelTime, &userTime)) {
        const uint64_t idle = FileTimeValue(idleTime);
        const int64_t spun = spun_.exchange(0, std::memory_order_relaxed);
        // The first sample only sets the baseline; an idle total that went backwards is not used.
        if (lastSampleTicks_ != 0 && idle >= lastIdle_ && now > lastSampleTicks_) {
            // Idle time is summed over all processors, in 100 ns units.
            const double wall100ns = double(now - lastSampleTicks_) * 10 / double(TicksPerMicro());
            // Over 20000 microseconds wall100ns is 200000. An idle gain of 500000 is 2.5
            // processors, and 10000 microseconds of own spinning add 0.5, so the result is 300, if
            // the process may use three processors.
            const double idleProcessors = double(idle - lastIdle_) / wall100ns;
            const double ownSpin = double(spun) / double(now - lastSampleTicks_);
            const double free = std::min(double(processors_.load(std::memory_order_relaxed)),
                                         idleProcessors + ownSpin);
            freeCentis_.store(int(free * 100), std::memory_order_relaxed);
        }
        lastIdle_ = idle;
        lastSampleTicks_ = now;
    }
    sampling_.store(false, std::memory_order_release);
}

SpinPolicy::Spin SpinPolicy::Begin(int64_t micros, bool blocked) {
    Spin spin;
    if (micros <= 0) return spin;
    const int64_t now = ClockTicks();
    if (now >= nextSample_.load(std::memory_order_relaxed)) Sample(now);
    if (processors_.load(std::memory_order_relaxed) <= 1) return spin;
    // Seven of eight calls are refused here; the eighth goes on to the checks below.
    if (preempted_.load(std::memory_order_relaxed) > kPreemptedRate) {
        // Probe now and then, briefly, so that the average can recover.
        if (probes_.fetch_add(1, std::memory_order_relaxed) % 8 != 0) return spin;
        micros = std::min(micros, kSpinMicros);
    }
    const int free = freeCentis_.load(std::memory_order_relaxed);
    // Every processor taken by others: a plain spin, or none for a blocked
    // caller (see the header).
    if (free < 100 && blocked) return spin;
    if (free >= 100) {
        // At 350 hundredths two threads may spin; from 100 to 299 one may.
        const int allowed = std::max(1, free / 100 - 1);
        if (spinners_.load(std::memory_order_relaxed) >= allowed) {
            if (!blocked) return spin;
            micros = std::min(micros, kShortSpinMicros);
        }
        spin.yield = free < kPoliteCentis;
    }
    spinners_.fetch_add(1, std::memory_order_relaxed);
    // Tells End that a slot was taken, so that a refused spin does not lower spinners_.
    spin.counted = true;
    spin.ticks = micros * TicksPerMicro();
    return spin;
}

void SpinPolicy::End(const Spin& spin, int64_t spunTicks, int64_t longestGapTicks) {
    if (!spin.counted) return;
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    spun_.fetch_add(spunTicks, std::memory_order_relaxed);
    const bool preempted = longestGapTicks >= kPreemptedMicros * TicksPerMicro();
    const int old = preempted_.load(std::memory_order_relaxed);
    // Moves an eighth of the way to 1024 or 0. From 0, preempted spins give 128, then 240; the
    // eleventh in a row reaches 786, above kPreemptedRate.
    preempted_.store(old + ((preempted ? 1024 : 0) - old) / 8, std::memory_order_relaxed);
}

}  // namespace trelm
