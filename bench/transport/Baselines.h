// Raw baselines, measured in the same run as the transport: what shared
// memory, kernel events, a named pipe and memcpy cost on this machine. The
// two-process ones are the bench support library's (RawBaselines.h), with
// this executable as their child.
#pragma once

#include "BenchSupport.h"

namespace bench {

// Seconds per round trip of 64 bytes each way through shared memory, both
// sides spinning: the limit for a synchronous request.
double SpinRoundTrip(const Counts& counts);
// Seconds per round trip of two auto-reset events between two processes.
double EventRoundTrip(const Counts& counts);
// 64-byte messages per second, one way, through a named pipe.
double PipeMessagesPerSecond(const Counts& counts);
// Bytes per second that memcpy moves in 64 KiB blocks through a 1 MiB
// working set: one copy of a large packet into a ring.
double MemcpyBytesPerSecond(const Counts& counts);
// Bytes per second through a 1 MiB shared-memory ring between two spinning
// processes, 64 KiB blocks copied in by one and out by the other: the limit
// for any transport that copies once on each side.
double RingBytesPerSecond(const Counts& counts);

}  // namespace bench
