// transport_bench: TrelmIPC beside raw baselines, measured in one run, as one
// table of figures and ratios. Each figure is taken in several rounds that
// alternate with its baselines, and the median is printed: on a shared or
// virtual machine the placement of the two processes changes from second
// to second, and a single pass compares one placement with another.
// --smoke runs every measurement once, briefly; it proves that they work
// and never judges speed. --load=pinned measures on two processors,
// --load=busy beside one busy loop per processor.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Baselines.h"
#include "BenchSupport.h"
#include "MachineLoad.h"
#include "TrelmRuns.h"

using namespace bench;

namespace {

// The values of one figure, one per round. All three methods need at least one value: with none,
// they would read outside the vector.
struct Series {
    std::vector<double> values;
    double Median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        // Five rounds give the third smallest value; an even number gives the mean of the middle
        // two.
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double Min() const { return *std::min_element(values.begin(), values.end()); }
    double Max() const { return *std::max_element(values.begin(), values.end()); }
};

// Values stay in seconds, bytes or shares until here; `scale` brings the median and both extremes
// into the printed unit.
void Row(const char* what, const Series& series, double scale, const char* unit) {
    printf("  %-44s %12.3f  %-18s (%.3f .. %.3f)\n", what, series.Median() * scale, unit,
           series.Min() * scale, series.Max() * scale);
}

// `met` comes from the caller, and `target` is only its text, so a changed limit has to be changed
// in both.
void Ratio(const char* what, double value, const char* target, bool met) {
    printf("  %-44s %12.2f  %-10s %s\n", what, value, target, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    // Must come before the options are parsed: the children run this same main, and their
    // arguments would end in the usage message.
    if (RunChildRole(argc, argv, &exitCode)) return exitCode;
    bool smoke = false;
    int cpus[2] = {-1, -1};
    MachineMode mode = MachineMode::kIdle;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (strncmp(argv[i], "--cpus=", 7) == 0) {
            // Both numbers are required; \"3\" alone is refused, as is text that does not start
            // with a number.
            if (sscanf(argv[i] + 7, "%d,%d", &cpus[0], &cpus[1]) != 2) {
                fprintf(stderr, "transport_bench: --cpus takes two processor numbers, A,B\n");
                return 2;
            }
        } else if (strncmp(argv[i], "--load=", 7) == 0) {
            const std::string text = argv[i] + 7;
            if (!ParseMachineMode(std::wstring(text.begin(), text.end()), &mode)) {
                fprintf(stderr, "transport_bench: --load takes idle, pinned or busy\n");
                return 2;
            }
        } else {
            fprintf(stderr, "usage: transport_bench [--smoke] [--cpus=A,B] [--load=idle|pinned|busy]\n");
            return 2;
        }
    }
    MachineLoad load;
    if (!load.Apply(mode, SelfPath())) {
        fprintf(stderr, "transport_bench: cannot set up the %s load\n", MachineModeName(mode));
        return 1;
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // One number out of range drops both pins, so the two sides are never half placed: with 8
    // processors, --cpus=0,8 leaves placement to the system. So does a machine with a single
    // processor.
    if (system.dwNumberOfProcessors < 2 || cpus[0] >= int(system.dwNumberOfProcessors) ||
        cpus[1] >= int(system.dwNumberOfProcessors))
        cpus[0] = cpus[1] = -1;
    PinThisThread(cpus[0]);
    // Has to be set before the rounds, because StartRole reads it each time it starts a child.
    SetChildCpu(cpus[1]);

    Counts counts;
    counts.smoke = smoke;
    counts.roundTrips = smoke ? 200 : 20000;
    counts.eventTrips = smoke ? 200 : 5000;
    counts.smallPackets = smoke ? 1000 : 500000;
    counts.largePackets = smoke ? 50 : 10000;
    counts.pipeMessages = smoke ? 1000 : 20000;
    counts.copies = smoke ? 100 : 20000;
    const int rounds = smoke ? 1 : 5;

    Series memcpyRate, spin, event, pipe, ring;
    Series small, large, sync, idle, disconnect;
    const size_t kPaced = sizeof(kPacedGapsUs) / sizeof(kPacedGapsUs[0]);
    // Index i here, in kPacedGapsUs and in pacedCpuShare means the same gap.
    std::vector<Series> paced(kPaced);
    // Each round takes every figure once, baselines first, so a change in the machine's state
    // tends to touch both sides of a ratio and not just one.
    for (int round = 0; round < rounds; ++round) {
        const double m = MemcpyBytesPerSecond(counts);
        const double s = SpinRoundTrip(counts);
        const double e = EventRoundTrip(counts);
        const double p = PipeMessagesPerSecond(counts);
        const double r = RingBytesPerSecond(counts);
        const TrelmFigures t = RunTrelm(counts);
        // One failure ends the run without a table. This also keeps zero out of the baseline
        // medians, which are divisors below. The idle share is not tested, because 0 is a valid
        // result there.
        if (m <= 0 || s <= 0 || e <= 0 || p <= 0 || r <= 0 || !t.ok) {
            fprintf(stderr, "transport_bench: a measurement failed in round %d (memcpy %g, spin %g, "
                            "event %g, pipe %g, ring %g, trelm %d)\n",
                    round + 1, m, s, e, p, r, t.ok ? 1 : 0);
            return 1;
        }
        memcpyRate.values.push_back(m);
        spin.values.push_back(s);
        event.values.push_back(e);
        pipe.values.push_back(p);
        ring.values.push_back(r);
        small.values.push_back(t.smallPacketsPerSecond);
        large.values.push_back(t.largeBytesPerSecond);
        sync.values.push_back(t.syncRoundTrip);
        idle.values.push_back(t.idleCpuShare);
        for (size_t i = 0; i < kPaced && i < t.pacedCpuShare.size(); ++i)
            paced[i].values.push_back(t.pacedCpuShare[i]);
        disconnect.values.push_back(t.disconnectMs);
    }

    printf("transport_bench%s: one run, two processes, median of %d round%s (min .. max)\n",
           smoke ? " (smoke run: counts too small to mean anything)" : "", rounds,
           rounds == 1 ? "" : "s");
    printf("measured on %s\n", load.Describe().c_str());
    if (cpus[0] >= 0)
        printf("this side pinned to CPU %d, the other process to CPU %d\n", cpus[0], cpus[1]);
    else
        printf("placement left to the system (--cpus=A,B pins both sides)\n");
    printf("\nbaselines\n");
    // 1e-6 makes these megabytes of a million bytes, not of 1024 * 1024.
    Row("memcpy, 64 KiB blocks in a 1 MiB set", memcpyRate, 1e-6, "MB/s");
    Row("shared-memory spin ping-pong, 64 B", spin, 1e6, "us per round trip");
    // Seconds become microseconds: 0.00001 is printed as 10.000.
    Row("event ping-pong", event, 1e6, "us per round trip");
    Row("named pipe, 64 B one-way", pipe, 1, "messages/s");
    Row("shared-memory ring, 64 KiB, copy in + out", ring, 1e-6, "MB/s");
    printf("\nTrelmIPC\n");
    Row("one-way, 64 B", small, 1, "packets/s");
    Row("one-way, 64 KiB", large, 1e-6, "MB/s");
    Row("sync request/response, 64 B", sync, 1e6, "us per round trip");
    // A share of 0.05 is printed as 5.000 percent.
    Row("idle ChannelWaitForEvent", idle, 100, "% of one CPU");
    for (size_t i = 0; i < kPaced; ++i) {
        const std::string name =
            "listener, one 64 B packet every " + std::to_string(kPacedGapsUs[i]) + " us";
        Row(name.c_str(), paced[i], 100, "% of one CPU");
    }
    Row("disconnect notice after TerminateProcess", disconnect, 1, "ms");
    printf("\nratios of medians (ours / baseline)\n");
    // The medians are divided, not the rounds one by one. For the two sync ratios lower is better,
    // as they compare times: 5 us against 10 us gives 0.50. The others compare rates, so higher is
    // better.
    const double syncVsEvent = sync.Median() / event.Median();
    const double syncVsSpin = sync.Median() / spin.Median();
    const double smallVsPipe = small.Median() / pipe.Median();
    const double largeVsMemcpy = large.Median() / memcpyRate.Median();
    const double largeVsRing = large.Median() / ring.Median();
    Ratio("sync round trip / event ping-pong", syncVsEvent, "<= 1.0", syncVsEvent <= 1.0);
    Ratio("sync round trip / spin ping-pong", syncVsSpin, "<= 3.0", syncVsSpin <= 3.0);
    Ratio("one-way 64 B rate / named pipe rate", smallVsPipe, ">= 10", smallVsPipe >= 10);
    Ratio("one-way 64 KiB bandwidth / memcpy", largeVsMemcpy, ">= 0.5", largeVsMemcpy >= 0.5);
    // Printed without a verdict, as this ratio has no target.
    printf("  %-44s %12.2f  (the copy-in, copy-out limit)\n", "one-way 64 KiB bandwidth / raw ring",
           largeVsRing);
    // A missed target still exits with 0; only bad arguments, a failed load setup or a failed
    // measurement give another code.
    return 0;
}
