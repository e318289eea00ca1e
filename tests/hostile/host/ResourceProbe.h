// What a leak in the host would show in: kernel handles, threads, mapped
// views (shared blocks) and memory of this process.
#pragma once

#include <cstddef>
#include <string>

namespace hostile {

struct Resources {
    int handles = 0;      // live handle values (HandleProbe: Wine's GetProcessHandleCount is 0)
    int threads = 0;      // threads of this process (Toolhelp)
    int mappedViews = 0;  // mapped views of file mappings (VirtualQuery)
    size_t heapBytes = 0;     // bytes in busy blocks of every heap (HeapWalk)
    // Of heapBytes: blocks that TrelmIPC's packet pool keeps for reuse. Which
    // sizes a flood leaves there depends on how its packets were received
    // (a packet's block grows as it arrives), so it differs from run to
    // run; the pool bounds it (kPacketPoolBound).
    size_t pooledBytes = 0;
    size_t privateBytes = 0;  // PrivateUsage, or committed private memory where that is 0
    size_t workingSet = 0;
};

Resources MeasureResources();
std::string Describe(const Resources& resources);

}  // namespace hostile
