// Raw baselines between two processes, measured in the same run as the
// library: what the machine does without the library in between. Each run
// starts a child process of the caller's choice, whose main hands its
// arguments ("--raw ...") to RawChildMain.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

enum class RawKind {
    kEvent,          // ping-pong: SetEvent, then WaitForSingleObject, each way
    kSignalAndWait,  // ping-pong: SignalObjectAndWait, each way
    kSpin,           // ping-pong: spinning on shared words (the limit)
    kPipe,           // one-way: one WriteFile per packet into a byte-mode named pipe
    kRing,           // one-way: a spinning ring of packets in shared memory (the limit)
    kPicture,        // the child copies a rectangle of its picture into shared memory and
                     // sets an event; the host wakes and copies it out
    kMessage,        // ping-pong: a posted thread message each way, each side waiting for
                     // messages as a window thread does (the hop every one-way request takes)
    kTrelmSync,      // ping-pong: TrelmIPC's own ChannelSendRequestSync, answered by a child
                     // that receives as a channel listener does (ChannelWaitForEvent)
    kTrelmPair,      // ping-pong: one TrelmIPC one-way packet each way, each side receiving
                     // as a listener does (half of it is the transport's one-way latency)
};

const char* RawKindName(RawKind kind);

struct RawRun {
    RawKind kind = RawKind::kEvent;
    uint32_t packetSize = 64;
    // Ping-pong: samples taken, each the mean of `batch` round trips, after
    // `warmup` untimed ones. One-way: packets sent (warmup and batch unused).
    uint32_t count = 1000;
    uint32_t batch = 1;
    uint32_t warmup = 100;
    // Set for the wineserver trace pass: the timed stretch is marked with
    // this name (TraceMarks.h).
    const char* traceName = nullptr;
    // Picture: the image's size and the rectangle that travels.
    int32_t width = 0;
    int32_t height = 0;
    RECT rect = {0, 0, 0, 0};
    // TrelmIPC ping-pongs: the host sleeps this long before each round trip,
    // so that it meets a receiver that has gone to sleep.
    uint32_t pauseMs = 0;
};

// A ping-pong or one-way run of `kind` with the fields both suites set.
RawRun MakeRawRun(RawKind kind, uint32_t packetSize, uint32_t count, uint32_t batch,
                  uint32_t warmup);

struct RawResult {
    bool ok = false;
    std::string error;
    std::vector<double> samplesUs;  // ping-pong: per round trip; picture: child's copy start to host's copy end
    double elapsedUs = 0;           // one-way: first send until the child has all
    std::vector<double> childCopyUs;  // picture: the child's copy into shared memory
    std::vector<double> hostCopyUs;   // picture: the host's copy out of it
};

// Runs one baseline; `childExe` is the full path of the child's executable.
RawResult RunRaw(const RawRun& run, const std::wstring& childExe);

// The child's side: argv holds "--raw KIND NAME COUNT SIZE BATCH WARMUP"
// from argv[1] (a picture adds "WIDTH HEIGHT LEFT TOP RIGHT BOTTOM").
// Returns the process exit code.
int RawChildMain(int argc, wchar_t** argv);

}  // namespace bench
