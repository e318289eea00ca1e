/*
 * Measures the library beside raw baselines and turns the samples into report rows and curves. Run
 * opens the channel and a main session, repeats the sync, one-way and pixel measurements in
 * rounds, and pools them by key in samples_ (single operations) and perRound_ (one average per
 * round). The row builders then look up the same keys, so a key has to be spelled alike on both
 * sides. The curves, the width comparison and the trace follow, with sessions of their own where
 * they need them. Errors collect in errors_ for the rows and in the report, whose failure list
 * decides the result.
 */
#include "PathRun.h"

#include <stdio.h>

#include <algorithm>

#include "PathProtocol.h"
#include "PathScenarios.h"
#include "ServerTrace.h"
#include "Stats.h"

namespace pathbench {

using namespace bench;
namespace {

// The group ids have to stay distinct, since a group stands for one worker process and one set of
// counters. The load groups count up from kFirstLoadGroup, so with eight of them ids 10 to 17 are
// taken.
const uint32_t kMainGroup = 0;
const uint32_t kSessionsGroup = 1;
const uint32_t kFirstLoadGroup = 10;
// The widths part: a worker of this host's width and one of the other.
const uint32_t kSameWidthGroup = 2;
const uint32_t kPeerWidthGroup = 3;
// Largest cost of a mixed pair against the same-width pair of the same host.
const double kMixedAllowance = 1.1;
const int kFrameWidth = 1920;
const int kFrameHeight = 1080;
const RECT kFullFrame = {0, 0, kFrameWidth, kFrameHeight};
// Long enough for a window thread to have gone back to sleep in its loop.
const uint32_t kSyncPauseMs = 2;
// 256 by 256 pixels, placed inside the frame and away from its edges, so its rows are not
// contiguous in the bitmap.
const RECT kSmallRect = {512, 256, 768, 512};
// Growth beyond the work that one run's noise may explain.
const double kGrowthAllowance = 1.5;

// Formats one or two numbers; a format with a single placeholder ignores b. The text is cut at 255
// characters.
std::string Text(const char* format, double a, double b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

double Median(std::vector<double> values) { return Summarize(std::move(values)).p50; }

// Average cost of one operation in a batch: 50000 us for 100000 packets is 0.5 us. A count of 0
// gives 0 instead of a division by zero.
double PerOp(double elapsedUs, uint32_t count) { return count ? elapsedUs / count : 0; }

// Leaves the row's error empty; the row builders set it afterwards from errors_, under the key of
// the measurement that the row depends on.
ResultRow Row(const std::string& key, int section, const std::string& measure, double ours, const char* unit,
              const std::string& baselineName, double baseline, double target, const std::string& note) {
    ResultRow row;
    row.key = key;
    row.section = section;
    row.measure = measure;
    row.ours = ours;
    row.unit = unit;
    row.baselineName = baselineName;
    row.baseline = baseline;
    row.target = target;
    row.note = note;
    return row;
}

std::string Rates(double oursUs, double baseUs) {
    // Turns microseconds per operation into operations per second: 0.5 us is 2000000 per second.
    return "workerlink " + FormatRate(1e6 / oursUs) + ", baseline " + FormatRate(1e6 / baseUs);
}

// The largest growth of `costs` from one point to the next beyond that of
// the work: the x ratio where the work grows with x, else nothing, or the
// reference's growth (a copy of the same bytes) where that is larger.
double WorstStep(const Curve& curve, const std::vector<double>& costs, const std::vector<double>* reference,
                 bool workGrowsWithX, double* grew, double* allowed, std::string* step) {
    // The outputs are written only when a step beats the worst so far, so callers start them at
    // zero and an empty text. They then describe the same step as the returned ratio.
    double worst = 0;
    for (size_t i = 1; i < costs.size(); ++i) {
        // A cost of zero or less gives no usable ratio, so both steps that touch such a point are
        // left out.
        if (costs[i] <= 0 || costs[i - 1] <= 0) continue;
        const double g = costs[i] / costs[i - 1];
        // With sizes 16 and 64 the work grows x4. If the cost grew x5 and the reference copy x6,
        // the allowance is 6 and the step counts as 5/6; without the reference it would count as
        // 5/4.
        double a = workGrowsWithX ? curve.x[i] / curve.x[i - 1] : 1.0;
        if (reference && (*reference)[i] > 0 && (*reference)[i - 1] > 0)
            a = std::max(a, (*reference)[i] / (*reference)[i - 1]);
        if (g / a > worst) {
            worst = g / a;
            *grew = g;
            *allowed = a;
            *step = curve.xText[i - 1] + " -> " + curve.xText[i];
        }
    }
    return worst;
}

// Against the first point: for figures whose work per operation does not
// change along the curve.
double WorstAgainstFirst(const Curve& curve, const std::vector<double>& costs, std::string* at) {
    // Starting from 0 means that a falling curve still names its highest later point: costs 4, 3
    // and 2 give 0.75 at the second point. A curve of one point gives 0 and leaves *at untouched.
    double worst = 0;
    for (size_t i = 1; i < costs.size(); ++i) {
        if (costs[i] <= 0 || costs[0] <= 0) continue;
        if (costs[i] / costs[0] > worst) {
            worst = costs[i] / costs[0];
            *at = curve.xText[0] + " -> " + curve.xText[i];
        }
    }
    return worst;
}

}  // namespace

RunCounts RunCounts::Make(bool smoke) {
    RunCounts c;
    // The smoke counts only exercise each path once or a few times; they are too small for figures
    // to compare. Its single pass is also what the two functions below use to recognise a smoke
    // run.
    if (smoke) {
        c.rounds = c.passes = 1;
        c.pingPong = 20;
        c.spinBatch = 2;
        c.warmup = 2;
        c.sync = 20;
        c.latency = 5;
        c.oneWay64 = 50;
        c.oneWay64k = 5;
        c.pipe64 = 50;
        c.pipe64k = 5;
        c.ring64 = 50;
        c.ring64k = 5;
        c.frames = 2;
        c.rects = 2;
        c.frameCopies = 2;
        c.rectCopies = 2;
        c.curveSync = 5;
        c.curveOneWay = 20;
        c.copyIterations = 2;
        c.sizes = {kMinPacket, 4096, kMaxPacket};
        c.sessions = {1, 2};
        c.groups = {1, 2};
        return c;
    }
    c.rounds = c.passes = 3;
    c.pingPong = 6000;
    c.spinBatch = 16;
    c.warmup = 300;
    c.sync = 6000;
    c.latency = 1500;
    c.oneWay64 = 100000;
    c.oneWay64k = 3000;
    c.pipe64 = 30000;
    c.pipe64k = 1000;
    c.ring64 = 500000;
    c.ring64k = 10000;
    c.frames = 80;
    c.rects = 600;
    c.frameCopies = 60;
    c.rectCopies = 600;
    c.curveSync = 800;
    c.curveOneWay = 20000;
    c.copyIterations = 20;
    // Steps of x4 from 16 bytes reach 16 MiB exactly, which makes 11 sizes. The last
    // multiplication gives 64 MiB, which still fits in 32 bits and ends the loop.
    for (uint32_t size = kMinPacket; size <= kMaxPacket; size *= 4) c.sizes.push_back(size);
    // Both lists have to rise from 1: the first entry is the point that growth is judged against,
    // and the last says how many sessions or groups are created.
    c.sessions = {1, 2, 4, 8, 16, 32, 64};
    c.groups = {1, 2, 4, 8};
    return c;
}

uint32_t RunCounts::SyncIterationsFor(uint32_t size) const {
    // Caps a point at 64 MiB of requests. In a full run 64 B packets stay at curveSync, 800; 1 MiB
    // packets get 64 round trips; 16 MiB would get 4 and is raised to 8, so that a median still
    // has something to work on.
    return std::max<uint32_t>(passes > 1 ? 8 : 1, std::min<uint32_t>(curveSync, (64u << 20) / size));
}

uint32_t RunCounts::OneWayCountFor(uint32_t size) const {
    // The same idea with 128 MiB and a cap of twice curveOneWay. In a full run 64 B gets 40000
    // packets, 4 KiB gets 32768, and 16 MiB would get 8 and is raised to 16.
    return std::max<uint32_t>(passes > 1 ? 16 : 2, std::min<uint32_t>(2 * curveOneWay, (128u << 20) / size));
}

PathRun::PathRun(const RunOptions& options, Report* report, const std::wstring& workerExe)
    : options_(options), counts_(RunCounts::Make(options.smoke)), report_(report), workerExe_(workerExe) {}

// An empty --only set selects every part.
bool PathRun::Wanted(const char* part) const { return options_.only.empty() || options_.only.count(part) != 0; }

// For the curves: a failure goes into the report and the caller leaves that point's sample out, so
// the other points are still measured. Run's result turns false through the report's failure list.
bool PathRun::Check(bool ok, const std::string& what, const std::string& error) {
    if (!ok) report_->AddFailure(what + ": " + error);
    return ok;
}

void PathRun::Fail(const std::string& key, const std::string& error) {
    // The first error under a key is the one its rows show; later ones, for instance from the next
    // rounds, still reach the report's failure list.
    if (errors_[key].empty()) errors_[key] = error;
    report_->AddFailure(key + ": " + error);
}

// Runs one raw baseline in its own pair of processes. A failure is recorded under `what`, and the
// result is returned all the same, so callers that average over the elapsed time test ok first.
RawResult PathRun::Raw(const RawRun& run, const std::string& what) {
    RawResult result = RunRaw(run, workerExe_);
    if (!result.ok) Fail(what, result.error);
    return result;
}

namespace {

RawRun MakeRawPicture(const RECT& rect, uint32_t count, uint32_t warmup) {
    RawRun run = MakeRawRun(RawKind::kPicture, 64, count, 1, warmup);
    // The bitmap keeps the full frame's size even for the small rectangle, as in the library's own
    // measurement, so only the published area differs.
    run.width = kFrameWidth;
    run.height = kFrameHeight;
    run.rect = rect;
    return run;
}

void Append(std::vector<double>* to, const std::vector<double>& from) { to->insert(to->end(), from.begin(), from.end()); }

}  // namespace

// --- Sections 1 to 3, in rounds --------------------------------------------

void PathRun::SyncRound(HostSession* main) {
    // Baselines and library are measured in turn within every round, so a change in the machine's
    // load during the run touches both. The samples of all rounds are pooled and summarized once,
    // in AddSyncRows.
    const RawResult event = Raw(MakeRawRun(RawKind::kEvent, 64, counts_.pingPong, 1, counts_.warmup), "raw event");
    const RawResult soaw =
        Raw(MakeRawRun(RawKind::kSignalAndWait, 64, counts_.pingPong, 1, counts_.warmup), "raw signal-and-wait");
    // A spin round trip is short, so it is timed in batches of spinBatch and gets ten times the
    // warm-up of the others.
    const RawResult spin =
        Raw(MakeRawRun(RawKind::kSpin, 64, counts_.pingPong, counts_.spinBatch, counts_.warmup * 10), "raw spin");
    const RawResult posted =
        Raw(MakeRawRun(RawKind::kMessage, 64, counts_.latency, 1, counts_.warmup / 10), "raw posted message");
    // Not used for a row of section 1: AddTraceRows reads these samples to price one wineserver
    // request.
    Append(&samples_["request"], MeasureServerRequests(counts_.pingPong / 10));
    Append(&samples_["event"], event.samplesUs);
    Append(&samples_["soaw"], soaw.samplesUs);
    Append(&samples_["spin"], spin.samplesUs);
    Append(&samples_["posted"], posted.samplesUs);
    const RawResult trelmSync =
        Raw(MakeRawRun(RawKind::kTrelmSync, 64, counts_.pingPong, 1, counts_.warmup), "raw TrelmIPC sync");
    const RawResult trelmPair =
        Raw(MakeRawRun(RawKind::kTrelmPair, 64, counts_.pingPong, 1, counts_.warmup), "raw TrelmIPC one-way");
    // A third of the latency count, because every iteration also sleeps: 500 iterations at 2 ms
    // are already a second. The lower bound keeps one iteration in a smoke run, where 5 / 3 is 1.
    RawRun pausing = MakeRawRun(RawKind::kTrelmPair, 64, std::max<uint32_t>(1, counts_.latency / 3), 1, 2);
    pausing.pauseMs = kSyncPauseMs;
    const RawResult trelmPaced = Raw(pausing, "raw TrelmIPC one-way after a pause");
    Append(&samples_["trelm.sync"], trelmSync.samplesUs);
    Append(&samples_["trelm.pair"], trelmPair.samplesUs);
    Append(&samples_["trelm.paced"], trelmPaced.samplesUs);

    std::string error;
    std::vector<double> sync, one, pair;
    // A failed measurement adds no samples; the error stored under the same key then shows in the
    // rows that use them.
    if (MeasureSyncRoundTrips({main}, 64, counts_.sync, counts_.warmup, &sync, &error)) Append(&samples_["sync"], sync);
    else Fail("sync", error);
    std::vector<double> paced;
    // The same count and pause as the raw paced run above, so the two can be set side by side.
    if (MeasurePacedSyncRoundTrips(main, 64, std::max<uint32_t>(1, counts_.latency / 3), kSyncPauseMs, &paced,
                                   &error))
        Append(&samples_["paced"], paced);
    else
        Fail("paced", error);
    // One call yields both sample sets, so the pair rows share the error key "message"; there is
    // no key "pair" in errors_.
    if (MeasureMessageLatency(main, counts_.latency, counts_.warmup / 10, &one, &pair, &error)) {
        Append(&samples_["message"], one);
        Append(&samples_["pair"], pair);
    } else {
        Fail("message", error);
    }
}

void PathRun::OneWayRound(HostSession* main) {
    struct Raws {
        const char* key;
        RawKind kind;
        uint32_t size, count;
    };
    // The keys double as the names in perRound_ that AddOneWayRows looks up, and as the names
    // under which a failure is reported.
    const Raws raws[] = {
        {"pipe64", RawKind::kPipe, 64, counts_.pipe64},
        {"pipe64k", RawKind::kPipe, 65536, counts_.pipe64k},
        {"ring64", RawKind::kRing, 64, counts_.ring64},
        {"ring64k", RawKind::kRing, 65536, counts_.ring64k},
    };
    for (const Raws& r : raws) {
        const RawResult result = Raw(MakeRawRun(r.kind, r.size, r.count, 1, 0), r.key);
        // One average per round, three in a full run. A failed run is left out, since its elapsed
        // time would pull the median off.
        if (result.ok) perRound_[r.key].push_back(PerOp(result.elapsedUs, r.count));
    }
    struct Ours {
        const char* key;
        bool toWorker;
        uint32_t size, count;
    };
    const Ours ours[] = {
        {"h2w64", true, 64, counts_.oneWay64},
        {"w2h64", false, 64, counts_.oneWay64},
        {"h2w64k", true, 65536, counts_.oneWay64k},
        {"w2h64k", false, 65536, counts_.oneWay64k},
    };
    // The worker reports a finished one-way batch through its group's counters, so these have to
    // be the ones the main session was created with.
    GroupCounters* counters = channel_.Counters(kMainGroup);
    for (const Ours& o : ours) {
        std::string error;
        double elapsed = 0;
        // Towards the worker the batch ends with the worker's own report; towards the host the
        // session counts the packets that arrive.
        const bool ok = o.toWorker ? MeasureOneWayToWorker({main}, counters, o.size, o.count, &elapsed, &error)
                                   : MeasureOneWayToHost(main, o.size, o.count, &elapsed, &error);
        if (ok) perRound_[o.key].push_back(PerOp(elapsed, o.count));
        else Fail(o.key, error);
    }
}

void PathRun::PixelRound(HostSession* main) {
    // Copies within this process, the floor that the pictures are compared with. The small
    // rectangle is copied out of a full-size frame.
    Append(&samples_["copy.frame"], MeasureFrameCopies(kFrameWidth, kFrameHeight, counts_.frameCopies));
    Append(&samples_["copy.rect"], MeasureRectCopies(kFrameWidth, kFrameHeight, kSmallRect, counts_.rectCopies));
    struct Picture {
        const char* key;
        RECT rect;
        uint32_t count, warmup;
    };
    // Each key is the stem of a family of sample names, such as "frame", "raw.frame.in" and
    // "frame.update", which AddPixelRows puts together again in the same way.
    const Picture pictures[] = {{"frame", kFullFrame, counts_.frames, 3}, {"rect", kSmallRect, counts_.rects, 10}};
    for (const Picture& p : pictures) {
        const std::string key = p.key;
        const RawResult raw = Raw(MakeRawPicture(p.rect, p.count, p.warmup), "raw " + key);
        Append(&samples_["raw." + key], raw.samplesUs);
        Append(&samples_["raw." + key + ".in"], raw.childCopyUs);
        Append(&samples_["raw." + key + ".out"], raw.hostCopyUs);

        std::string error;
        std::vector<double> latency;
        FrameBreakdown parts;
        double elapsed = 0;
        // On failure none of this picture's figures are added, and the loop goes on with the next
        // picture.
        if (!MeasureFrames(main, p.rect, p.count, p.warmup, &latency, &parts, &elapsed, &error)) {
            Fail(key, error);
            continue;
        }
        Append(&samples_[key], latency);
        Append(&samples_[key + ".update"], parts.updateUs);
        Append(&samples_[key + ".announce"], parts.announceUs);
        Append(&samples_[key + ".read"], parts.readUs);
        // Elapsed time per picture, which includes what lies between two pictures; the latency
        // above covers one picture from the worker's stamp to the host's read.
        perRound_[key + ".rate"].push_back(PerOp(elapsed, p.count));
    }
}

void PathRun::Round(HostSession* main) {
    if (Wanted("sync")) SyncRound(main);
    if (Wanted("oneway")) OneWayRound(main);
    if (Wanted("pixels")) PixelRound(main);
}

void PathRun::AddSyncRows() {
    // Summarizes the pooled samples of all rounds at once, so a percentile covers the whole run
    // and is not an average of percentiles.
    const Summary event = Summarize(samples_["event"]), soaw = Summarize(samples_["soaw"]);
    const Summary spin = Summarize(samples_["spin"]), sync = Summarize(samples_["sync"]);
    const Summary one = Summarize(samples_["message"]), pair = Summarize(samples_["pair"]);
    const Summary posted = Summarize(samples_["posted"]);
    std::vector<ResultRow> rows = {
        Row("sync_rtt_64_p50", 1, "sync round trip 64 B, p50", sync.p50, "us", "event ping-pong", event.p50, 1.0,
            // Its samples gather in two clusters, a wake-up apart, and the
            // median lands in whichever holds more than half: the quartiles
            // show the mix.
            "SendSync -> Respond in the worker's callback; p25 " + FormatUs(sync.p25) + ", p75 " +
                FormatUs(sync.p75)),
        Row("sync_rtt_64_p99", 1, "sync round trip 64 B, p99", sync.p99, "us", "event ping-pong", event.p99, 2.0,
            "slowest " + FormatUs(sync.max) + " of " + std::to_string(sync.count) + "; event's slowest " +
                FormatUs(event.max)),
        Row("sync_rtt_64_p50_vs_spin", 1, "sync round trip 64 B, p50", sync.p50, "us", "spin ping-pong", spin.p50, 0,
            "spin p99 " + FormatUs(spin.p99) + " (timed 16 at a time)"),
        Row("sync_rtt_64_p50_vs_soaw", 1, "sync round trip 64 B, p50", sync.p50, "us", "signal-and-wait ping-pong",
            soaw.p50, 0, "its p99 " + FormatUs(soaw.p99)),
    };
    // At this point the list holds just the four rows built from the sync samples.
    for (ResultRow& r : rows) r.error = errors_["sync"];
    // A one-way message should arrive no later than a sync round trip
    // would have answered.
    rows.push_back(Row("message_w2h_64_p50", 1, "one message worker -> host 64 B, p50", one.p50, "us",
                       "sync round trip", sync.p50, 1.0,
                       "worker Send -> host OnSessionMessage; p99 " + FormatUs(one.p99)));
    // The target is tighter with listener delivery, where no window thread has to be woken on the
    // way.
    rows.push_back(Row("oneway_pair_64_p50", 1, "one-way there and back 64 B, p50", pair.p50, "us",
                       "event ping-pong", event.p50, options_.listener ? 1.0 : 1.5,
                       "the listener hop on both sides; p99 " + FormatUs(pair.p99)));
    // The hop that no one-way request avoids: the receiving window thread
    // woken by a posted message. Half the ping-pong is one such hop.
    rows.push_back(Row("message_w2h_64_p50_vs_posted", 1, "one message worker -> host 64 B, p50", one.p50, "us",
                       "one posted-message hop", posted.p50 / 2, 0,
                       "half a posted thread-message ping-pong (p50 " + FormatUs(posted.p50) + ")"));
    rows.push_back(Row("oneway_pair_64_p50_vs_posted", 1, "one-way there and back 64 B, p50", pair.p50, "us",
                       "posted-message ping-pong", posted.p50, 0,
                       "its p99 " + FormatUs(posted.p99)));
    // These indices are the four rows pushed since the sync rows, in order. A row added before
    // this line shifts them and would put the error on the wrong row.
    rows[4].error = rows[5].error = rows[6].error = rows[7].error = errors_["message"];
    // The same wake-up as the one message: a request that finds the other
    // side's window thread asleep.
    const Summary paced = Summarize(samples_["paced"]);
    rows.push_back(Row("message_w2h_64_p50_vs_paced_sync", 1, "one message worker -> host 64 B, p50", one.p50, "us",
                       "sync round trip after a pause", paced.p50, 0,
                       "a SendSync after " + std::to_string(kSyncPauseMs) + " ms of the host's message loop; its p99 " +
                           FormatUs(paced.p99)));
    // The row rests on two measurements, so it shows the error of either, with the message's own
    // first.
    rows.back().error = errors_["message"].empty() ? errors_["paced"] : errors_["message"];
    // The transport alone, received as a listener receives: the floor of
    // the listener delivery, whose targets these are.
    const Summary trelmSync = Summarize(samples_["trelm.sync"]);
    const Summary trelmPair = Summarize(samples_["trelm.pair"]);
    // The transport's figures are a target only with listener delivery; with window delivery the
    // same rows carry a target of 0.
    const double listenerTarget = options_.listener ? 3.0 : 0;
    rows.push_back(Row("sync_rtt_64_p50_vs_trelm", 1, "sync round trip 64 B, p50", sync.p50, "us",
                       "TrelmIPC sync round trip", trelmSync.p50, listenerTarget,
                       "ChannelSendRequestSync to a listener-style receiver; its p99 " + FormatUs(trelmSync.p99)));
    rows.back().error = errors_["sync"];
    // The raw run times a trip there and back, so half of it stands for one message: a p50 of 12
    // us is compared as 6 us.
    rows.push_back(Row("message_w2h_64_p50_vs_trelm", 1, "one message worker -> host 64 B, p50", one.p50, "us",
                       "TrelmIPC one-way", trelmPair.p50 / 2, listenerTarget,
                       "half a TrelmIPC one-way ping-pong (p50 " + FormatUs(trelmPair.p50) + ", p99 " +
                           FormatUs(trelmPair.p99) + ")"));
    // Set after each push, through back(), so these rows do not depend on their position in the
    // list.
    rows.back().error = errors_["message"];
    // A receiver that sleeps when the packet comes: one wake-up each way.
    const Summary trelmPaced = Summarize(samples_["trelm.paced"]);
    rows.push_back(Row("message_w2h_64_p50_vs_trelm_paced", 1, "one message worker -> host 64 B, p50", one.p50,
                       "us", "TrelmIPC one-way to a sleeping receiver", trelmPaced.p50 / 2, 0,
                       "half a TrelmIPC one-way ping-pong after " + std::to_string(kSyncPauseMs) +
                           " ms of sleep (p50 " + FormatUs(trelmPaced.p50) + ", p99 " + FormatUs(trelmPaced.p99) +
                           ")"));
    rows.back().error = errors_["message"];
    for (const ResultRow& r : rows) report_->Add(r);
}

void PathRun::AddOneWayRows() {
    struct Direction {
        const char* key;
        const char* label;
        const char* pipe;
        const char* ring;
        uint32_t size;
        double target;
    };
    // The two directions share their baselines, since the raw pipe and ring runs are made once per
    // size.
    const Direction directions[] = {
        {"h2w64", "one-way host -> worker 64 B", "pipe64", "ring64", 64, 0.1},
        {"w2h64", "one-way worker -> host 64 B", "pipe64", "ring64", 64, 0.1},
        {"h2w64k", "one-way host -> worker 64 KiB", "pipe64k", "ring64k", 65536, 0},
        {"w2h64k", "one-way worker -> host 64 KiB", "pipe64k", "ring64k", 65536, 0},
    };
    for (const Direction& d : directions) {
        // The median over the rounds' averages, so one disturbed round out of three does not
        // decide the figure.
        const double us = Median(perRound_[d.key]);
        const double pipe = Median(perRound_[d.pipe]), ring = Median(perRound_[d.ring]);
        const std::string key = std::string("oneway_") + d.key;
        // Bytes per microsecond are megabytes per second: 64 B in 0.5 us is 128 MB/s. The test for
        // a positive time keeps a missing measurement from dividing by zero.
        ResultRow vsPipe = Row(key, 2, std::string(d.label) + ", per packet", us, "us", "named pipe", pipe, d.target,
                               Rates(us, pipe) + Text(", %.0f MB/s", us > 0 ? d.size / us : 0));
        ResultRow vsRing = Row(key + "_vs_ring", 2, std::string(d.label) + ", per packet", us, "us",
                               "shared-memory ring (spin)", ring, 0, "");
        // Both rows show the library's error for this direction; a failed baseline is stored under
        // its own key and appears in the failure list.
        vsPipe.error = vsRing.error = errors_[d.key];
        report_->Add(vsPipe);
        report_->Add(vsRing);
    }
}

void PathRun::AddPixelRows() {
    // Taken from the sync part's samples: it is the expected cost of announcing a picture, added
    // to the rectangle's copies and used as the baseline of the announce row.
    const double message = Summarize(samples_["message"]).p50;
    const Summary frameCopy = Summarize(samples_["copy.frame"]);
    const Summary rectCopy = Summarize(samples_["copy.rect"]);
    double frameP50 = 0;
    const char* keys[] = {"frame", "rect"};
    const char* labels[] = {"full frame 1920 x 1080", "256 x 256 rectangle"};
    // The frame has to come first, because the rectangle's row compares itself with frameP50.
    for (int i = 0; i < 2; ++i) {
        const std::string k = keys[i], label = labels[i];
        const Summary s = Summarize(samples_[k]);
        const Summary raw = Summarize(samples_["raw." + k]);
        const Summary copy = i == 0 ? frameCopy : rectCopy;
        const double perPicture = Median(perRound_[k + ".rate"]);
        // Pictures are sent one at a time, so the rate is the inverse of the time for one: 2000 us
        // each gives 500 per second.
        const std::string rate = Text("UpdateBitmap -> OnInvalidate, pixels read; %.0f pictures/s one at a time",
                                      perPicture > 0 ? 1e6 / perPicture : 0);
        std::vector<ResultRow> rows;
        const std::string key = i == 0 ? "frame_1920x1080" : "rect_256x256";
        if (i == 0) {
            frameP50 = s.p50;
            rows.push_back(Row(key + "_p50", 3, label + ", p50", s.p50, "us", "2 x memcpy", copy.p50, 1.3, rate));
        } else {
            // A rectangle should cost the copies of its rows and one message.
            rows.push_back(Row(key + "_p50", 3, label + ", p50", s.p50, "us", "rows + message", copy.p50 + message,
                               1.3,
                               rate + "; baseline = its rows 2 x memcpy " + FormatUs(copy.p50) + " + one message " +
                                   FormatUs(message)));
            rows.push_back(Row(key + "_vs_frame", 3, label + " vs the frame, p50", s.p50, "us", "full frame",
                               frameP50, 0, "the rectangle is 3.2% of the frame's pixels"));
        }
        rows.push_back(Row(key + "_p50_vs_raw", 3, label + ", p50", s.p50, "us", "raw handoff", raw.p50, 0,
                           "raw: 2 processes, copy in, SetEvent, copy out"));
        rows.push_back(Row(key + "_p99", 3, label + ", p99", s.p99, "us", "raw handoff", raw.p99, 0, ""));
        // The copy samples time two memcpys, in and out, while UpdateBitmap is set against one;
        // hence the half in the note.
        rows.push_back(Row(key + "_update", 3, "  worker UpdateBitmap, p50", Summarize(samples_[k + ".update"]).p50,
                           "us", "raw copy in", Summarize(samples_["raw." + k + ".in"]).p50, 0,
                           "1 x memcpy in one process " + FormatUs(copy.p50 / 2)));
        rows.push_back(Row(key + "_announce", 3, "  its 4138 to the host's OnBitmapSize, p50",
                           Summarize(samples_[k + ".announce"]).p50, "us", "one message", message, 0,
                           "worker Send -> host stub"));
        rows.push_back(Row(key + "_read", 3, "  OnBitmapSize to OnInvalidate, p50",
                           Summarize(samples_[k + ".read"]).p50, "us", "raw copy out",
                           Summarize(samples_["raw." + k + ".out"]).p50, 0, "the stub's read of the shared bitmap"));
        // The parts come from the same MeasureFrames call as the latency, so one error covers all
        // rows of this picture.
        for (ResultRow& r : rows) {
            r.error = errors_[k];
            report_->Add(r);
        }
    }
}

void PathRun::AddRows() {
    if (Wanted("sync")) AddSyncRows();
    if (Wanted("oneway")) AddOneWayRows();
    if (Wanted("pixels")) AddPixelRows();
}

// --- Section 4: the curves ---------------------------------------------------

void PathRun::SizeCurve(HostSession* main) {
    Curve curve;
    curve.key = "size";
    curve.title = "cost by packet size";
    curve.xLabel = "packet bytes";
    curve.yLabel = "microseconds per packet";
    const size_t n = counts_.sizes.size();
    // One list per size, with one value per pass; the curve takes the median of each list.
    std::vector<std::vector<double>> sync(n), oneWay(n), ring(n), stream(n);
    GroupCounters* counters = channel_.Counters(kMainGroup);
    // The passes go around all sizes in turn instead of repeating one size, so a short disturbance
    // spoils one pass of some points and the median can drop it.
    for (uint32_t pass = 0; pass < counts_.passes; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t size = counts_.sizes[i];
            const std::string at = FormatBytes(size);
            std::string error;
            std::vector<double> samples;
            if (Check(MeasureSyncRoundTrips({main}, size, counts_.SyncIterationsFor(size), 2, &samples, &error),
                      "sync round trip " + at, error))
                sync[i].push_back(Summarize(samples).p50);
            const uint32_t count = counts_.OneWayCountFor(size);
            double elapsed = 0;
            if (Check(MeasureOneWayToWorker({main}, counters, size, count, &elapsed, &error), "one-way " + at, error))
                oneWay[i].push_back(PerOp(elapsed, count));
            // The ring gets the same number of packets as the library, so both averages spread
            // their start-up over an equal batch.
            const RawResult raw = Raw(MakeRawRun(RawKind::kRing, size, count, 1, 0), "raw ring " + at);
            if (raw.ok) ring[i].push_back(PerOp(raw.elapsedUs, count));
            stream[i].push_back(MeasureStreamBuild(size, counts_.copyIterations));
        }
    }
    // The flag is false for the library's own lines and true for the references drawn beside them.
    CurveSeries s{"sync round trip p50", {}, false}, o{"one-way host->worker", {}, false};
    CurveSeries r{"raw ring one-way", {}, true}, c{"2 x memcpy", {}, true}, b{"stream build (1 process)", {}, true};
    for (size_t i = 0; i < n; ++i) {
        curve.x.push_back(counts_.sizes[i]);
        curve.xText.push_back(FormatBytes(counts_.sizes[i]));
        s.y.push_back(Median(sync[i]));
        o.y.push_back(Median(oneWay[i]));
        r.y.push_back(Median(ring[i]));
        // Measured once per size, outside the passes; this line also serves as the reference that
        // WorstStep allows for.
        c.y.push_back(MeasureCopyPair(counts_.sizes[i], counts_.copyIterations));
        b.y.push_back(Median(stream[i]));
    }
    // The order matters below: entries 0 and 1 are judged and entry 3, the copy, is their
    // reference.
    curve.series = {s, o, r, c, b};

    const char* keys[] = {"growth_size_sync", "growth_size_oneway"};
    for (int i = 0; i < 2; ++i) {
        double grew = 0, allowed = 0;
        std::string step;
        // The cost may grow as fast as the bytes or as the copy, whichever is faster. The copy
        // matters at sizes where memory itself slows down, which is not the library's doing.
        WorstStep(curve, curve.series[i].y, &curve.series[3].y, true, &grew, &allowed, &step);
        const std::string note = "worst step " + step + Text(": x%.2f where the bytes and 2 x memcpy grew x%.2f",
                                                             grew, allowed);
        // The row compares the growth with what was allowed for that step: x5 where x4 was allowed
        // is a ratio of 1.25, within the allowance of 1.5.
        report_->Add(Row(keys[i], 4, "size: " + curve.series[i].name + ", worst step", grew, "x", "work", allowed,
                         kGrowthAllowance, note));
        curve.verdict += (curve.verdict.empty() ? "" : "; ") + curve.series[i].name + ": " + note;
    }
    report_->Add(curve);
}

void PathRun::SessionsCurve() {
    const uint32_t most = counts_.sessions.back();
    std::string error;
    std::vector<HostSession*> all;
    // A session that could not be created goes into the list as null; WaitReady turns that into an
    // error, so the loop need not check.
    for (uint32_t i = 0; i < most; ++i) all.push_back(channel_.AddSession(kSessionsGroup, &error));
    if (!Check(channel_.WaitReady(all, &error), "sessions in one group", error)) return;

    Curve curve;
    curve.key = "sessions";
    curve.title = "cost by sessions in one group";
    curve.xLabel = "sessions";
    curve.yLabel = "microseconds per request";
    curve.logY = false;
    const size_t n = counts_.sessions.size();
    std::vector<std::vector<double>> sync(n), oneWay(n);
    GroupCounters* counters = channel_.Counters(kSessionsGroup);
    for (uint32_t pass = 0; pass < counts_.passes; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t sessions = counts_.sessions[i];
            // All sessions stay open throughout; a point just uses the first ones. The points
            // therefore differ in how many sessions carry traffic, not in how many exist.
            const std::vector<HostSession*> group(all.begin(), all.begin() + sessions);
            const std::string at = std::to_string(sessions) + " sessions";
            std::vector<double> samples;
            if (Check(MeasureSyncRoundTrips(group, 64, counts_.curveSync, sessions, &samples, &error),
                      "sync round trip, " + at, error))
                sync[i].push_back(Summarize(samples).p50);
            double elapsed = 0;
            // curveOneWay is the total over the sessions here, so the divisor is the same at every
            // point. In GroupsCurve it is the count for one group.
            if (Check(MeasureOneWayToWorker(group, counters, 64, counts_.curveOneWay, &elapsed, &error),
                      "one-way, " + at, error))
                oneWay[i].push_back(PerOp(elapsed, counts_.curveOneWay));
        }
    }
    CurveSeries s{"sync round trip p50", {}, false}, o{"one-way 64 B", {}, false};
    for (size_t i = 0; i < n; ++i) {
        curve.x.push_back(counts_.sessions[i]);
        curve.xText.push_back(std::to_string(counts_.sessions[i]));
        s.y.push_back(Median(sync[i]));
        o.y.push_back(Median(oneWay[i]));
    }
    curve.series = {s, o};
    const char* keys[] = {"growth_sessions_sync", "growth_sessions_oneway"};
    for (int i = 0; i < 2; ++i) {
        std::string at;
        // Judged against the first point rather than step by step, so a slow rise over many points
        // still adds up: three steps of x1.3 make about x2.2, over the allowance.
        const double grew = WorstAgainstFirst(curve, curve.series[i].y, &at);
        const std::string note = "sessions " + at + Text(": x%.2f; the work per request does not change", grew);
        report_->Add(Row(keys[i], 4, "sessions: " + curve.series[i].name + ", worst", grew, "x", "work", 1.0,
                         kGrowthAllowance, note));
        curve.verdict += (curve.verdict.empty() ? "" : "; ") + curve.series[i].name + ": " + note;
    }
    report_->Add(curve);
}

void PathRun::GroupsCurve() {
    const uint32_t most = counts_.groups.back();
    std::string error;
    std::vector<HostSession*> all;
    std::vector<GroupCounters*> counters;
    for (uint32_t g = 0; g < most; ++g) {
        // One session per group, each group with a worker process of its own. The counters are
        // kept in the same order, because the measurements below pair them by index.
        all.push_back(channel_.AddSession(kFirstLoadGroup + g, &error));
        counters.push_back(channel_.Counters(kFirstLoadGroup + g));
    }
    if (!Check(channel_.WaitReady(all, &error), "one session in each of several groups", error)) return;

    Curve curve;
    curve.key = "groups";
    curve.title = "cost by worker processes at once";
    curve.xLabel = "groups";
    curve.yLabel = "microseconds per request";
    curve.logY = false;
    const size_t n = counts_.groups.size();
    // perCall and slowest describe single calls; the others divide the elapsed time by the calls
    // or packets of all groups together.
    std::vector<std::vector<double>> perCall(n), syncShare(n), oneWayShare(n), oneSender(n), slowest(n);
    for (uint32_t pass = 0; pass < counts_.passes; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t g = counts_.groups[i];
            const std::vector<HostSession*> sessions(all.begin(), all.begin() + g);
            const std::vector<GroupCounters*> groupCounters(counters.begin(), counters.begin() + g);
            const std::string at = std::to_string(g) + " groups";
            std::vector<double> samples;
            double elapsed = 0;
            if (Check(MeasureGroupsSync(sessions, 64, counts_.curveSync, &samples, &elapsed, &error),
                      "sync round trips, " + at, error)) {
                const Summary calls = Summarize(samples);
                perCall[i].push_back(calls.p50);
                slowest[i].push_back(calls.max);
                // Eight groups of 800 calls are 6400 calls; if they finish in 64000 us the share
                // is 10 us, although a single call may take 80 us while the others run beside it.
                syncShare[i].push_back(PerOp(elapsed, g * counts_.curveSync));
            }
            if (Check(MeasureGroupsOneWay(sessions, groupCounters, 64, counts_.curveOneWay, &elapsed, &error),
                      "one-way, " + at, error))
                oneWayShare[i].push_back(PerOp(elapsed, g * counts_.curveOneWay));
            // The same packets sent from one thread, so that the cost of serving several workers
            // can be told from what parallel senders gain or lose.
            if (Check(MeasureGroupsOneWayOneSender(sessions, groupCounters, 64, counts_.curveOneWay, &elapsed,
                                                   &error),
                      "one-way from one thread, " + at, error))
                oneSender[i].push_back(PerOp(elapsed, g * counts_.curveOneWay));
        }
    }
    CurveSeries c{"sync p50 per call", {}, false}, s{"sync overall per call", {}, false};
    CurveSeries o{"one-way overall per packet", {}, false};
    CurveSeries one{"one-way, one sender thread", {}, false};
    std::string slowText;
    for (size_t i = 0; i < n; ++i) {
        curve.x.push_back(counts_.groups[i]);
        curve.xText.push_back(std::to_string(counts_.groups[i]));
        c.y.push_back(Median(perCall[i]));
        s.y.push_back(Median(syncShare[i]));
        o.y.push_back(Median(oneWayShare[i]));
        one.y.push_back(Median(oneSender[i]));
        // The median over the passes of each pass's slowest call, so a single outlier in one pass
        // does not stand for the group count.
        slowText += (slowText.empty() ? "" : ", ") + curve.xText[i] + ": " + FormatUs(Median(slowest[i]));
    }
    curve.series = {c, s, o, one};
    const char* keys[] = {"growth_groups_sync", "growth_groups_oneway", "growth_groups_oneway_one_sender"};
    for (int i = 0; i < 3; ++i) {
        // Skips entry 0, the time of a single call, which is reported in the verdict below without
        // a row of its own.
        const CurveSeries& series = curve.series[i + 1];
        std::string at;
        const double grew = WorstAgainstFirst(curve, series.y, &at);
        const std::string note = "groups " + at + Text(": x%.2f; the work per packet or call does not change", grew);
        report_->Add(Row(keys[i], 4, "groups: " + series.name + ", worst", grew, "x", "work", 1.0, kGrowthAllowance,
                         note));
        curve.verdict += (curve.verdict.empty() ? "" : "; ") + series.name + ": " + note;
    }
    std::string at;
    const double callGrowth = WorstAgainstFirst(curve, c.y, &at);
    curve.verdict += Text("; per call x%.2f", callGrowth) + " at " + at +
                     " (not judged: calls in parallel share the machine); slowest call by groups: " + slowText;
    report_->Add(curve);
}

// --- Section 6: the widths --------------------------------------------------

// The same host with a worker of its own width and with one of the other
// (64 -> 64 beside 64 -> 32, or 32 -> 32 beside 32 -> 64), each in a group of
// its own, measured in alternating turns so that both see the same load.
void PathRun::WidthsSection() {
    // The two widths add up to 96 bits, so 64 gives 32 and 32 gives 64.
    const int selfBits = int(sizeof(void*) * 8), peerBits = 96 - selfBits;
    std::string error;
    HostSession* same = channel_.AddSession(kSameWidthGroup, &error);
    HostSession* peer = channel_.AddSession(kPeerWidthGroup, &error, options_.peerWorker);
    if (!Check(channel_.WaitReady({same, peer}, &error), "the widths' sessions", error)) return;
    // MeasureFrames publishes into a frame of this size, so both sessions get it before the first
    // turn, as the main session does in Run.
    same->Resize(kFrameWidth, kFrameHeight);
    peer->Resize(kFrameWidth, kFrameHeight);

    struct Pair {
        HostSession* session;
        GroupCounters* counters;
        std::vector<double> sync, oneWay, frames;
        std::string error;
    };
    Pair pairs[2] = {{same, channel_.Counters(kSameWidthGroup), {}, {}, {}, {}},
                     {peer, channel_.Counters(kPeerWidthGroup), {}, {}, {}, {}}};
    // Twice the rounds with half the counts, which keeps the total amount of work per pair the
    // same as in the main rounds for the sync and one-way parts.
    for (uint32_t round = 0; round < 2 * counts_.rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 starts with the same-width worker, round 1 with the other, and so on, so
            // neither pair gains from going first.
            Pair& p = pairs[(round + turn) % 2];
            std::vector<double> samples;
            if (MeasureSyncRoundTrips({p.session}, 64, counts_.sync / 2, counts_.warmup, &samples, &error))
                Append(&p.sync, samples);
            else
                p.error = error;
            double elapsed = 0;
            // An error is kept even if later rounds succeed, and it marks all three figures of the
            // pair, whichever measurement it came from.
            if (MeasureOneWayToWorker({p.session}, p.counters, 64, counts_.oneWay64 / 2, &elapsed, &error))
                p.oneWay.push_back(PerOp(elapsed, counts_.oneWay64 / 2));
            else
                p.error = error;
            std::vector<double> latency;
            // Rounded up, so that the smallest counts still leave one picture: 80 gives 40, and 2
            // gives 1. The breakdown is not needed here, hence the null.
            if (MeasureFrames(p.session, kFullFrame, (counts_.frames + 1) / 2, 2, &latency, nullptr, &elapsed,
                              &error))
                Append(&p.frames, latency);
            else
                p.error = error;
        }
    }
    const std::string sameName = std::to_string(selfBits) + " -> " + std::to_string(selfBits);
    const std::string peerName = std::to_string(selfBits) + " -> " + std::to_string(peerBits);
    struct Figure {
        const char* key;
        const char* label;
        double sameUs, peerUs;
        const char* note;
    };
    const Figure figures[] = {
        {"sync", "sync round trip 64 B p50", Summarize(pairs[0].sync).p50, Summarize(pairs[1].sync).p50,
         "SendSync -> Respond"},
        {"oneway", "one-way h -> w 64 B per packet", Median(pairs[0].oneWay), Median(pairs[1].oneWay),
         "Send -> OnSessionMessage"},
        {"frame", "full frame 1920x1080 p50", Summarize(pairs[0].frames).p50, Summarize(pairs[1].frames).p50,
         "UpdateBitmap -> OnInvalidate, pixels read"},
    };
    // A 64-bit host yields keys such as width_sync_64to64 and width_sync_64to32, so results from
    // hosts of both widths can be kept together without a clash.
    const std::string keyPart = std::to_string(selfBits) + "to";
    for (const Figure& f : figures) {
        // The same-width figure stands without a baseline, because it is itself the baseline of
        // the mixed row after it.
        ResultRow alone = Row(std::string("width_") + f.key + "_" + keyPart + std::to_string(selfBits), 6,
                              std::string(f.label) + ", " + sameName, f.sameUs, "us", "", 0, 0, f.note);
        ResultRow mixed = Row(std::string("width_") + f.key + "_" + keyPart + std::to_string(peerBits), 6,
                              std::string(f.label) + ", " + peerName, f.peerUs, "us", sameName + " pair", f.sameUs,
                              kMixedAllowance, "the same host with a worker of the other width");
        alone.error = pairs[0].error;
        // The mixed row divides by the same-width figure, so a failure of either pair makes it
        // doubtful; its own error comes first.
        mixed.error = pairs[1].error.empty() ? pairs[0].error : pairs[1].error;
        report_->Add(alone);
        report_->Add(mixed);
    }
}

// --- Section 5: the wineserver trace ---------------------------------------

void PathRun::AddTraceRows() {
    std::vector<TraceSection> sections;
    std::string error;
    if (!Check(ParseServerTrace(options_.serverTrace, &sections, &error), "wineserver trace", error)) return;
    report_->SetTrace(sections);
    // Returns the first section of that name, or null; the rows below accept null for both the
    // measurement and its baseline.
    auto find = [&](const char* name) -> const TraceSection* {
        for (const TraceSection& s : sections)
            if (s.name == name) return &s;
        return nullptr;
    };
    // The markers' own requests (the least of the empty stretches), taken off
    // every stretch.
    double overhead = -1;
    // A negative overhead means that no "markers" section has been met yet. After that the
    // smallest one wins: sections with 90 and 80 requests give 80.
    for (const TraceSection& s : sections)
        if (s.name == "markers" && (overhead < 0 || s.hostRequests + s.peerRequests < overhead))
            overhead = double(s.hostRequests + s.peerRequests);
    if (overhead < 0) overhead = 0;
    auto per = [&](const TraceSection* s) {
        if (!s || s->iterations == 0) return 0.0;
        // With 2050 host and 2030 worker requests, an overhead of 80 and 1000 iterations, this is
        // (4080 - 80) / 1000 = 4 per operation. Short stretches can fall below the overhead, so
        // the result stops at 0.
        return std::max(0.0, (double(s->hostRequests + s->peerRequests) - overhead) / s->iterations);
    };
    // Within this function the name refers to this local struct and hides the member function
    // Wanted.
    struct Wanted {
        const char* key;
        const char* section;
        const char* measure;
        const char* baseline;
        const char* baselineName;
    };
    const Wanted wanted[] = {
        {"server_sync", "sync", "wineserver requests per sync round trip", "raw-event", "raw event ping-pong"},
        {"server_oneway", "oneway", "wineserver requests per one-way request", "raw-pipe", "raw pipe write"},
        {"server_oneway_w2h", "oneway-w2h", "wineserver requests per one-way, w -> h", "raw-pipe", "raw pipe write"},
        {"server_pair", "pair", "wineserver requests per one-way there and back", "raw-event", "raw event ping-pong"},
        {"server_frame", "frame", "wineserver requests per full frame", "raw-picture", "raw handoff"},
        {"server_rect", "rect", "wineserver requests per 256 x 256 rectangle", "raw-picture", "raw handoff"},
        {"server_groups", "groups8-oneway", "wineserver requests per one-way, 8 groups", "raw-pipe", "raw pipe write"},
        {"server_groups_one_sender", "groups8-one-sender", "requests per one-way, 8 groups, 1 sender", "raw-pipe",
         "raw pipe write"},
    };
    // These samples come from SyncRound of the present run, not from the trace; without the sync
    // part there are none and the row is left out.
    const Summary request = Summarize(samples_["request"]);
    if (request.count)
        report_->Add(Row("server_request_cost", 5, "one wineserver request (SetEvent), p50", request.p50, "us", "", 0, 0,
                         "measured in the main run: what each request below costs; p99 " + FormatUs(request.p99)));
    for (const Wanted& w : wanted) {
        const TraceSection* s = find(w.section);
        const TraceSection* b = find(w.baseline);
        std::string note;
        if (s && s->iterations) {
            // The split shows the raw counts with the markers' requests still in them, so the two
            // numbers can add up to slightly more than the row's figure.
            note = Text("host %.2f, worker %.2f", double(s->hostRequests) / s->iterations,
                        double(s->peerRequests) / s->iterations);
            if (std::string(w.section) == "oneway") note += Text("; %.0f per batch of %.0f", per(s) * s->iterations,
                                                                 s->iterations);
            // iterations covers the packets of all eight groups, but the worker count is that of
            // one worker, which handles an eighth of them. With 8000 packets and 500 requests in
            // that worker, 500 * 8 / 8000 is 0.5 per packet it received.
            if (std::string(w.section).compare(0, 7, "groups8") == 0)
                note = Text("host %.2f, first worker %.2f per packet", double(s->hostRequests) / s->iterations,
                            double(s->peerRequests) * 8 / s->iterations);
        }
        ResultRow row = Row(w.key, 5, w.measure, per(s), "req", b ? w.baselineName : "", per(b), 0, note);
        // A section that the trace lacks still gets its row, with an error in place of a figure,
        // so the table keeps its shape.
        if (!s) row.error = "not in the trace";
        report_->Add(row);
    }
}

bool PathRun::Run() {
    std::string error;
    HostSession* main = nullptr;
    if (channel_.Open(options_.listener, &error)) {
        main = channel_.AddSession(kMainGroup, &error);
        // The three steps share one outcome: main is null if any of them failed, and error holds
        // the reason that Check reports.
        if (main && !channel_.WaitReady({main}, &error)) main = nullptr;
    }
    if (!Check(main != nullptr, "the main session", error)) return false;

    // The session needs its full-size picture before the first pixel round; the size is set once
    // and kept for all rounds.
    if (Wanted("pixels")) main->Resize(kFrameWidth, kFrameHeight);
    // All rounds finish before AddRows, which summarizes the pooled samples and would otherwise
    // see part of them.
    for (uint32_t round = 0; round < counts_.rounds; ++round) Round(main);
    AddRows();
    if (Wanted("size")) SizeCurve(main);
    if (Wanted("sessions")) SessionsCurve();
    if (Wanted("groups")) GroupsCurve();
    // Without a worker of the other width this part is skipped silently, even if --only names it.
    if (Wanted("widths") && !options_.peerWorker.empty()) WidthsSection();
    // Comes after the rounds because the cost row uses the request samples they gathered.
    if (!options_.serverTrace.empty()) AddTraceRows();
    // One recorded failure anywhere makes the run fail, although the parts after it were still
    // carried out.
    return report_->Failures().empty();
}

}  // namespace pathbench
