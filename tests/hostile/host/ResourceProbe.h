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
    size_t privateBytes = 0;  // PrivateUsage, or committed private memory where that is 0
    size_t workingSet = 0;
};

Resources MeasureResources();
std::string Describe(const Resources& resources);

}  // namespace hostile
