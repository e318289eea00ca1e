/*
 * Turns raw timings into seconds per round trip, messages per second or bytes per second. The
 * two-process measurements go through Run, which starts this same executable as the child, and
 * give 0 when the run fails. The memcpy measurement stays within this process and thread.
 */
#include "Baselines.h"

#include <cstring>
#include <memory>
#include <numeric>

#include "ChildProcess.h"
#include "Clock.h"
#include "RawBaselines.h"

namespace bench {
namespace {

const uint32_t kMessage = 64;
const uint32_t kBlock = 64 * 1024;
const uint32_t kSpinBatch = 16;

RawResult Run(RawKind kind, uint32_t packetSize, uint32_t count, uint32_t batch, uint32_t warmup) {
    return RunRaw(MakeRawRun(kind, packetSize, count, batch, warmup), SelfPath());
}

// Mean seconds per round trip; 0 when the run failed.
double MeanRoundTrip(const RawResult& result) {
    if (!result.ok || result.samplesUs.empty()) return 0;
    const double sum = std::accumulate(result.samplesUs.begin(), result.samplesUs.end(), 0.0);
    // Samples are already per round trip, so the batch size does not enter here; 1e6 turns
    // microseconds into seconds.
    return sum / result.samplesUs.size() / 1e6;
}

}  // namespace

double SpinRoundTrip(const Counts& counts) {
    // 20000 round trips become 1250 samples of 16 each; the division rounds down, so 200 become 12
    // samples.
    return MeanRoundTrip(Run(RawKind::kSpin, kMessage, counts.roundTrips / kSpinBatch, kSpinBatch, 1000));
}

double EventRoundTrip(const Counts& counts) {
    return MeanRoundTrip(Run(RawKind::kEvent, kMessage, counts.eventTrips, 1, 200));
}

double PipeMessagesPerSecond(const Counts& counts) {
    const RawResult result = Run(RawKind::kPipe, kMessage, counts.pipeMessages, 1, 0);
    return result.ok && result.elapsedUs > 0 ? counts.pipeMessages / (result.elapsedUs / 1e6) : 0;
}

double RingBytesPerSecond(const Counts& counts) {
    const RawResult result = Run(RawKind::kRing, kBlock, counts.largePackets, 1, 0);
    return result.ok && result.elapsedUs > 0
               ? double(counts.largePackets) * kBlock / (result.elapsedUs / 1e6)
               : 0;
}

double MemcpyBytesPerSecond(const Counts& counts) {
    const size_t kSet = 1024 * 1024;
    std::unique_ptr<unsigned char[]> source(new unsigned char[kBlock]);
    std::unique_ptr<unsigned char[]> target(new unsigned char[kSet]);
    memset(source.get(), 0x5A, kBlock);
    memset(target.get(), 0, kSet);
    // An untimed pass: 64 copies go over the 16 slots four times, so page faults and cold caches
    // stay out of the timing.
    for (uint32_t i = 0; i < 64; ++i) memcpy(target.get() + (i % 16) * kBlock, source.get(), kBlock);
    const double start = NowSeconds();
    for (uint32_t i = 0; i < counts.copies; ++i) {
        // A changed source byte makes each copy differ from the last, and the volatile read after
        // the loop uses the target.
        source[0] = static_cast<unsigned char>(i);
        memcpy(target.get() + (i % 16) * kBlock, source.get(), kBlock);
    }
    const double seconds = NowSeconds() - start;
    volatile unsigned char sink = target[(counts.copies % 16) * kBlock];
    (void)sink;
    return double(counts.copies) * kBlock / seconds;
}

}  // namespace bench
