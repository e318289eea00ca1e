// The transport's own figures, against a peer process that receives the
// way a channel listener does: ChannelWaitForEvent, then every waiting packet.
#pragma once

#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench {

struct TrelmFigures {
    bool ok = false;
    double smallPacketsPerSecond = 0;  // one-way, 64 bytes
    double largeBytesPerSecond = 0;    // one-way, 64 KiB packets
    double syncRoundTrip = 0;          // seconds, 64 bytes each way
    double idleCpuShare = 0;           // CPU seconds per second of an idle wait
    // The receiving listener's CPU seconds per second while packets arrive
    // one at a time, kPacedGapsUs[i] microseconds apart.
    std::vector<double> pacedCpuShare;
    double disconnectMs = 0;           // from TerminateProcess to the notice
};

const unsigned kPacedGapsUs[] = {1000, 250, 100, 25};

TrelmFigures RunTrelm(const Counts& counts);

int TrelmPeerChild(const std::vector<std::string>& args);

}  // namespace bench
