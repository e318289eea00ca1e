// Whether, how and how long a waiter polls shared memory before it sleeps
// in the kernel, decided from what this machine offers now.
//
// A spin pays only while processors are free: the threads that it waits for
// (the peer's listener and window thread, the wineserver) need processors
// too, and on a small machine a spinner takes them away. Free processors are
// the machine's idle time plus what this process's own spins took, sampled
// at most every kSampleMicros, and never more than the processors this
// process may run on. A spin is
//   - none on one processor;
//   - none, but for an occasional short probe, while most spins lately lost
//     their processor for a whole time slice (others want it more);
//   - with at least one processor free: for as many threads of this process
//     at once as there are free processors less one (kept for the threads
//     waited for); a listener beyond them sleeps at once, a caller blocked
//     for its answer spins only briefly (kShortSpinMicros);
//   - polite while fewer than kPoliteCentis/100 processors are free: it
//     yields the processor between polls, so that a runnable thread of the
//     pair goes first;
//   - plain while every processor is taken by others (crowded): a yield
//     would hand the processor to work that keeps it for a whole slice, and a
//     listener that slept at once would cost each sender a kernel call per
//     packet; but none for a caller blocked for its answer, which is a round
//     trip and a window thread's wake-up away: a spinner that loses its
//     processor waits out another thread's slice (milliseconds), where a
//     thread woken from the kernel is let in at once.
// Thread-safe; one instance per process.
#pragma once

#include <atomic>
#include <cstdint>

namespace trelm {

class SpinPolicy {
public:
    static SpinPolicy& Instance();

    struct Spin {
        int64_t ticks = 0;   // how long at most; 0: sleep at once
        bool yield = false;  // yield the processor between polls
        bool counted = false;
    };
    // The spin for a waiter that would poll `micros` on a free machine;
    // `blocked`: its caller waits for this answer and does nothing else.
    // A spin with ticks > 0 must be ended with End.
    Spin Begin(int64_t micros, bool blocked);
    // `spunTicks`: how long it polled; `longestGapTicks`: the longest time
    // between two of its polls (a preemption shows there).
    void End(const Spin& spin, int64_t spunTicks, int64_t longestGapTicks);

    // Free processors at the last sample, in hundredths.
    int FreeCentis() const { return freeCentis_.load(std::memory_order_relaxed); }
    // Every processor taken by others at the last sample.
    bool Crowded() const { return FreeCentis() < 100; }

    static const int64_t kSampleMicros = 20000;
    static const int64_t kAffinityMicros = 1000000;
    // A gap this long between two polls means that the spinner lost its
    // processor to another thread for a whole time slice.
    static const int64_t kPreemptedMicros = 1000;
    // Spinning stops while more than this share of spins, in 1/1024, were
    // preempted lately.
    static const int kPreemptedRate = 768;
    // Below this many free processors a spin yields between polls.
    static const int kPoliteCentis = 400;
    static constexpr int64_t kShortSpinMicros = 10;  // constexpr: std::min takes it by reference

private:
    SpinPolicy();
    void Sample(int64_t now);

    std::atomic<int> spinners_{0};
    std::atomic<int> freeCentis_;
    std::atomic<int> processors_;
    std::atomic<int64_t> nextSample_{0};
    std::atomic<int64_t> nextAffinity_{0};
    std::atomic<bool> sampling_{false};
    // Ticks spun by this process since the last sample.
    std::atomic<int64_t> spun_{0};
    // Of the recent spins, the share preempted, in 1/1024 (moving average).
    std::atomic<int> preempted_{0};
    std::atomic<uint32_t> probes_{0};
    // Guarded by sampling_.
    uint64_t lastIdle_ = 0;
    uint64_t lastTotal_ = 0;
    int64_t lastSampleTicks_ = 0;
    int systemProcessors_ = 1;
};

// How often a kind of spin has met what it waited for lately, as a moving
// average in 1/1024; starts at "always".
class SpinHits {
public:
    void Record(bool hit) {
        const int old = rate_.load(std::memory_order_relaxed);
        rate_.store(old + ((hit ? 1024 : 0) - old) / 8, std::memory_order_relaxed);
    }
    int Rate() const { return rate_.load(std::memory_order_relaxed); }
    // `micros` scaled by the rate: full from one hit in two, a quarter at none.
    int64_t Scale(int64_t micros) const {
        const int rate = Rate();
        if (rate >= 512) return micros;
        return micros / 4 + micros * 3 * rate / 2048;
    }

private:
    std::atomic<int> rate_{1024};
};

}  // namespace trelm
