// Monotonic time for spins and time-outs, in ticks of the processor's
// time-stamp counter where that is invariant (a read costs nanoseconds,
// while QueryPerformanceCounter costs about 100 ns under Wine), of the
// performance counter otherwise.
#pragma once

#include <windows.h>

#include <cstdint>

#include "TrelmIPC.h"

namespace trelm {

int64_t ClockTicks();
int64_t TicksPerMicro();

// How long a waiter polls shared memory before it sleeps in the kernel.
// Longer than a wineserver round trip, so a busy peer is met without one;
// short enough that an idle wait costs nothing measurable. A synchronous
// request, whose caller is blocked anyway, polls longer: if both sides of a
// request/response exchange fell asleep before the other answered, every
// exchange would cost two kernel wake-ups, and under load a wake-up can
// take longer than the shorter spin, which would keep them there.
const int64_t kSpinMicros = 50;
const int64_t kSyncSpinMicros = 200;
// A listener woken by packets within kMaxListenSpinMicros after it went to
// sleep grows its spin to twice the time that would have met them, up to
// kMaxListenSpinMicros; while packets were still queued as it fell asleep
// (their taker is behind, and a longer spin would only contend with it) only
// a wake-up within kListenSpinGrowth spins' time grows it, by doubling. Every
// such wake-up costs the sender a kernel call, and a sender that pays one per
// packet can slow down until it never outpaces the spin. One thread feeding n
// workers whose listeners sleep pays n wake-ups (tens of microseconds each
// under Wine) per round, so each listener sees a gap of n wake-ups, many times
// kSpinMicros: the growth must reach that far, and the listeners grow in the
// same rounds until the sender stops paying. Once the longer spin meets
// packets, they either come sooner or keep their pace; paced packets gain
// nothing from polling, so after kListenLateCatches packets in a row that a
// plain spin would have slept through, the spin goes back to kSpinMicros and
// does not grow again for kListenBackoffMicros. Longer gaps end it too.
const int64_t kListenSpinGrowth = 4;
const int64_t kMaxListenSpinMicros = 500;
const int kListenLateCatches = 8;
const int64_t kListenBackoffMicros = 100000;
// After a send the listener spins this long for an answer (a one-way reply
// is then met as a synchronous response is), while at least
// kAnswerMinRate/1024 of such windows have met one lately; otherwise one
// window per kAnswerProbeMicros tries.
const int64_t kAnswerSpinMicros = 500;
const int kAnswerMinRate = 256;
const int64_t kAnswerProbeMicros = 10000;
// After a response, the taker of packets that finds none polls this long for
// the next request (scaled by how often that met one lately): a request that
// comes meanwhile costs no posted message and no wake-up of the taker. Below
// kLingerMinRate/1024 hits lately, only one poll per kLingerProbeMicros.
const int64_t kLingerMicros = 20;
const int kLingerMinRate = 256;
const int64_t kLingerProbeMicros = 10000;
inline int64_t SpinTicks(int64_t micros = kSpinMicros) { return micros * TicksPerMicro(); }

// One pause between two polls of shared memory. The first polls follow each
// other closely, for an answer that is a round trip away; later ones back
// off, so that a poller does not keep taking the cache line that the other
// side is about to write.
const unsigned kTightPolls = 64;
const int kBackoffPauses = 16;
inline void SpinPause(unsigned poll) {
    if (poll < kTightPolls) {
        YieldProcessor();
        return;
    }
    for (int i = 0; i < kBackoffPauses; ++i) YieldProcessor();
}

// A point in time given as milliseconds from now; TRELM_WAIT_INFINITE never passes.
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : infinite_(timeoutMs == TRELM_WAIT_INFINITE),
          end_(infinite_ ? 0 : ClockTicks() + int64_t(timeoutMs) * 1000 * TicksPerMicro()) {}
    static Deadline Never() { return Deadline(TRELM_WAIT_INFINITE); }

    bool Passed() const { return !infinite_ && ClockTicks() >= end_; }
    // Milliseconds left, rounded up, for a kernel wait.
    DWORD RemainingMs() const {
        if (infinite_) return INFINITE;
        const int64_t left = end_ - ClockTicks();
        if (left <= 0) return 0;
        const int64_t perMs = 1000 * TicksPerMicro();
        return static_cast<DWORD>((left + perMs - 1) / perMs);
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

}  // namespace trelm
