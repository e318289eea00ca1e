// Counts wineserver requests in a WINEDEBUG=+server,+debugstr log between
// the trace pass's markers (TraceMarks.h), per process and per request.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace pathbench {

using RequestCounts = std::vector<std::pair<std::string, uint64_t>>;  // most frequent first

struct TraceSection {
    std::string name;
    uint32_t iterations = 0;
    uint32_t hostPid = 0;
    uint32_t peerPid = 0;
    uint64_t hostRequests = 0;
    uint64_t peerRequests = 0;
    uint64_t otherRequests = 0;  // Wine's own processes, which run meanwhile
    RequestCounts host;
    RequestCounts peer;

    double PerIteration() const {
        return iterations ? double(hostRequests + peerRequests) / iterations : 0;
    }
};

// Reads the log at `path` (a Windows path). Sections appear in log order.
bool ParseServerTrace(const std::wstring& path, std::vector<TraceSection>* sections, std::string* error);

}  // namespace pathbench
