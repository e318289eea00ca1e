// The measurements of the library's path, and the in-process copy
// baselines. Each returns false (with a reason in *error) when the path
// broke; speed never fails a measurement.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "HostSession.h"

namespace pathbench {

// Host SendSync -> worker Respond from its callback, round robin over
// `sessions`; microseconds per round trip in *samples.
bool MeasureSyncRoundTrips(const std::vector<HostSession*>& sessions, uint32_t packetSize,
                           uint32_t iterations, uint32_t warmup, std::vector<double>* samples,
                           std::string* error);

// Host SendSync -> worker Respond, one call after each `pauseMs` of the
// host's message loop, so that the worker's window thread is asleep when the
// request comes, as the host's is for a one-way message from the worker.
bool MeasurePacedSyncRoundTrips(HostSession* session, uint32_t packetSize, uint32_t iterations,
                                uint32_t pauseMs, std::vector<double>* samples, std::string* error);

// Host Send -> the worker's OnSessionMessage, `count` packets round robin
// over `sessions` of one group, until the worker reports the last one.
bool MeasureOneWayToWorker(const std::vector<HostSession*>& sessions, GroupCounters* counters,
                           uint32_t packetSize, uint32_t count, double* elapsedUs, std::string* error);

// Worker Send -> the host's OnSessionMessage, `count` packets.
bool MeasureOneWayToHost(HostSession* session, uint32_t packetSize, uint32_t count, double* elapsedUs,
                         std::string* error);

// One 64-byte message from the worker to the host (its stamp to the host's
// callback), and the host's view of the pair of one-way messages around it.
bool MeasureMessageLatency(HostSession* session, uint32_t iterations, uint32_t warmup,
                           std::vector<double>* oneWayUs, std::vector<double>* roundTripUs,
                           std::string* error);

// Where a picture's time goes (HostSession::UpdateUs and the like).
struct FrameBreakdown {
    std::vector<double> updateUs;
    std::vector<double> announceUs;
    std::vector<double> readUs;
};

// Pictures: the worker stamps `rect`, UpdateBitmap, message 4138; the host
// reads the stamps from its memory bitmap in OnInvalidate. Latency samples
// (worker stamp to host read), where it went, and the elapsed time of the
// timed frames, one at a time.
// Without `breakdown` the worker sends no times (the wineserver trace pass).
bool MeasureFrames(HostSession* session, const RECT& rect, uint32_t iterations, uint32_t warmup,
                   std::vector<double>* latencyUs, FrameBreakdown* breakdown, double* elapsedUs,
                   std::string* error);

// Several groups at once: one thread per session (one session per group)
// making `iterations` synchronous round trips each. Per-call samples of all
// threads, and the time until the last thread finished.
bool MeasureGroupsSync(const std::vector<HostSession*>& sessions, uint32_t packetSize,
                       uint32_t iterations, std::vector<double>* samples, double* elapsedUs,
                       std::string* error);

// Several groups at once: one thread per session sending `countPerGroup`
// one-way packets; the time until every worker has reported its last one.
bool MeasureGroupsOneWay(const std::vector<HostSession*>& sessions,
                         const std::vector<GroupCounters*>& counters, uint32_t packetSize,
                         uint32_t countPerGroup, double* elapsedUs, std::string* error);

// The same packets from the calling thread alone, round robin over the
// groups: what the groups cost without parallel senders in the host.
bool MeasureGroupsOneWayOneSender(const std::vector<HostSession*>& sessions,
                                  const std::vector<GroupCounters*>& counters, uint32_t packetSize,
                                  uint32_t countPerGroup, double* elapsedUs, std::string* error);

// Two memcpys of a width x height x 4 picture (worker bitmap -> shared
// memory -> host bitmap), microseconds per pair.
std::vector<double> MeasureFrameCopies(int width, int height, uint32_t iterations);
// The same for the rows of `rect` inside such pictures.
std::vector<double> MeasureRectCopies(int width, int height, const RECT& rect, uint32_t iterations);
// Two memcpys of `bytes` (into a ring and out of it), microseconds per pair.
double MeasureCopyPair(uint32_t bytes, uint32_t iterations);
// What one wineserver request costs the caller: SetEvent on an event that
// nobody waits for (one event_op request under Wine); microseconds each.
std::vector<double> MeasureServerRequests(uint32_t iterations);
// A request of `packetSize` bytes framed in a fresh stream the way a send
// frames one (CreateSerialize, an 8-byte header, the message's Write), then
// destroyed: what the allocator costs at that size; microseconds each.
double MeasureStreamBuild(uint32_t packetSize, uint32_t iterations);

}  // namespace pathbench
