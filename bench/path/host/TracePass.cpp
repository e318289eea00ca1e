/*
 * Brings up one main session and eight load sessions, then sends each kind of traffic in turn
 * between a begin and an end mark, so that a server log of the run can be split by stretch. The
 * raw baselines follow; they take a trace name instead, because they set their marks themselves
 * around their inner loops. The timings gathered on the way are dropped. The first failure in a
 * chain of stretches ends the pass and leaves its message in *error.
 */
#include "TracePass.h"

#include <vector>

#include "HostChannel.h"
#include "PathProtocol.h"
#include "PathScenarios.h"
#include "RawBaselines.h"
#include "TraceMarks.h"

namespace pathbench {

using namespace bench;
namespace {

const uint32_t kMainGroup = 0;
// The load groups take the ids 10 to 17, clear of the main session's 0.
const uint32_t kFirstLoadGroup = 10;
const uint32_t kLoadGroups = 8;
const RECT kFullFrame = {0, 0, 1920, 1080};
const RECT kSmallRect = {512, 256, 768, 512};

// Runs `body` between the markers of `name`.
template <class Body>
bool Marked(const char* name, uint32_t iterations, DWORD peer, Body body) {
    // The end mark is written even when the body fails, so begin and end stay paired.
    TraceMark(true, name, iterations, peer);
    const bool ok = body();
    TraceMark(false, name, iterations, peer);
    return ok;
}

}  // namespace

bool RunTracePass(const std::wstring& workerExe, std::string* error) {
    HostChannel channel;
    if (!channel.Open(false, error)) return false;
    HostSession* main = channel.AddSession(kMainGroup, error);
    if (!main || !channel.WaitReady({main}, error)) return false;
    std::vector<HostSession*> load;
    std::vector<GroupCounters*> loadCounters;
    for (uint32_t g = 0; g < kLoadGroups; ++g) {
        load.push_back(channel.AddSession(kFirstLoadGroup + g, error));
        loadCounters.push_back(channel.Counters(kFirstLoadGroup + g));
    }
    if (!channel.WaitReady(load, error)) return false;

    // Goes into the marks, so that the worker's requests can be told from the host's and from
    // those of other processes.
    const DWORD peer = main->WorkerPid();
    GroupCounters* counters = channel.Counters(kMainGroup);
    std::vector<double> samples, more;
    double elapsed = 0;

    // Every path once first, so that the marked stretches count steady state.
    main->Resize(kFullFrame.right, kFullFrame.bottom);
    // The && chain stops at the first failure, so *error is not overwritten by a later step.
    bool ok = MeasureSyncRoundTrips({main}, 64, 20, 0, &samples, error) &&
              MeasureOneWayToWorker({main}, counters, 64, 100, &elapsed, error) &&
              MeasureOneWayToHost(main, 64, 100, &elapsed, error) &&
              MeasureMessageLatency(main, 10, 0, &samples, &more, error) &&
              MeasureFrames(main, kFullFrame, 2, 1, &samples, nullptr, &elapsed, error) &&
              MeasureGroupsOneWay(load, loadCounters, 64, 100, &elapsed, error);
    if (!ok) return false;

    // Empty stretches: what the markers themselves cost (the least of three).
    for (int i = 0; i < 3; ++i) Marked("markers", 1, peer, [] { return true; });
    // The count given to each mark is the divisor for requests per iteration, so it must match the
    // count in the body. The group stretches move 1000 packets for each of eight groups, hence 8 *
    // 1000 = 8000. A mark holds one peer id; there it is the first load worker's.
    ok = Marked("sync", 200, peer, [&] { return MeasureSyncRoundTrips({main}, 64, 200, 0, &samples, error); }) &&
         Marked("oneway", 1000, peer,
                [&] { return MeasureOneWayToWorker({main}, counters, 64, 1000, &elapsed, error); }) &&
         Marked("oneway-w2h", 1000, peer, [&] { return MeasureOneWayToHost(main, 64, 1000, &elapsed, error); }) &&
         Marked("pair", 200, peer, [&] { return MeasureMessageLatency(main, 200, 0, &samples, &more, error); }) &&
         Marked("frame", 20, peer,
                [&] { return MeasureFrames(main, kFullFrame, 20, 0, &samples, nullptr, &elapsed, error); }) &&
         Marked("rect", 50, peer,
                [&] { return MeasureFrames(main, kSmallRect, 50, 0, &samples, nullptr, &elapsed, error); }) &&
         Marked("groups8-oneway", kLoadGroups * 1000, load[0]->WorkerPid(),
                [&] { return MeasureGroupsOneWay(load, loadCounters, 64, 1000, &elapsed, error); }) &&
         Marked("groups8-one-sender", kLoadGroups * 1000, load[0]->WorkerPid(), [&] {
             return MeasureGroupsOneWayOneSender(load, loadCounters, 64, 1000, &elapsed, error);
         });
    if (!ok) return false;

    // RunRaw also starts a child process, which marks around the whole call would count. With
    // traceName set, the marks go around the inner loop, after any warm-up rounds.
    RawRun event;
    event.kind = RawKind::kEvent;
    event.count = 200;
    event.warmup = 20;
    event.traceName = "raw-event";
    RawRun pipe;
    pipe.kind = RawKind::kPipe;
    pipe.count = 1000;
    pipe.traceName = "raw-pipe";
    RawRun picture;
    picture.kind = RawKind::kPicture;
    picture.count = 20;
    picture.warmup = 2;
    picture.width = kFullFrame.right;
    picture.height = kFullFrame.bottom;
    picture.rect = kSmallRect;
    picture.traceName = "raw-picture";
    for (const RawRun* run : {&event, &pipe, &picture}) {
        RawResult result = RunRaw(*run, workerExe);
        if (!result.ok) {
            *error = std::string(run->traceName) + ": " + result.error;
            return false;
        }
    }
    return true;
}

}  // namespace pathbench
