// The measured run: the library's figures beside their baselines in
// interleaved rounds (so that both see the same load on a shared machine),
// then the cost curves, each point the median of interleaved passes.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostChannel.h"
#include "RawBaselines.h"
#include "Report.h"

namespace pathbench {

struct RunOptions {
    bool smoke = false;
    // Parts to run ("sync", "oneway", "pixels", "size", "sessions",
    // "groups", "widths"); empty: all of them.
    std::set<std::string> only;
    // The worker of the other width, relative to the host's folder; the
    // widths part compares it with this width's worker. Empty: no widths part.
    std::wstring peerWorker;
    std::wstring serverTrace;  // a log of the trace pass to count, or empty
    // Host and workers deliver on their channels' listener threads
    // (SetChannelDelivery, WL_DELIVER_LISTENER_THREAD).
    bool listener = false;
};

// Iteration counts per round (sections 1 to 3) and per pass (the curves).
struct RunCounts {
    uint32_t rounds = 0, passes = 0;
    uint32_t pingPong = 0, spinBatch = 0, warmup = 0;
    uint32_t sync = 0, latency = 0;
    uint32_t oneWay64 = 0, oneWay64k = 0, pipe64 = 0, pipe64k = 0, ring64 = 0, ring64k = 0;
    uint32_t frames = 0, rects = 0, frameCopies = 0, rectCopies = 0;
    uint32_t curveSync = 0, curveOneWay = 0, copyIterations = 0;
    std::vector<uint32_t> sizes, sessions, groups;

    // The full run, or the smoke run that only proves that every path works.
    static RunCounts Make(bool smoke);
    // Fewer for big packets, so that every point costs about the same time.
    uint32_t SyncIterationsFor(uint32_t size) const;
    uint32_t OneWayCountFor(uint32_t size) const;
};

class PathRun {
public:
    PathRun(const RunOptions& options, Report* report, const std::wstring& workerExe);

    // False when something broke (the report says what); speed never fails.
    bool Run();

private:
    bool Wanted(const char* part) const;
    bool Check(bool ok, const std::string& what, const std::string& error);
    void Fail(const std::string& key, const std::string& error);
    bench::RawResult Raw(const bench::RawRun& run, const std::string& what);

    void Round(HostSession* main);
    void SyncRound(HostSession* main);
    void OneWayRound(HostSession* main);
    void PixelRound(HostSession* main);
    void AddRows();
    void AddSyncRows();
    void AddOneWayRows();
    void AddPixelRows();
    void SizeCurve(HostSession* main);
    void SessionsCurve();
    void GroupsCurve();
    void WidthsSection();
    void AddTraceRows();

    const RunOptions options_;
    const RunCounts counts_;
    Report* const report_;
    const std::wstring workerExe_;
    HostChannel channel_;
    // Pooled samples of each figure over the rounds (microseconds), and
    // figures taken once per round (microseconds per operation).
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::vector<double>> perRound_;
    std::map<std::string, std::string> errors_;
};

}  // namespace pathbench
