/*
 * Takes one reading of what this process holds, so that two readings can be compared for growth.
 * MeasureResources fills a Resources from separate system sources: a thread snapshot, a walk over
 * the address space, a walk over the heaps, the process memory counters and the handle probe. The
 * address walk goes before the counters, whose private figure replaces the walk's sum when it is
 * not zero. Describe turns a reading into one line of text.
 */
#include "host/ResourceProbe.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>

#include "support/HandleProbe.h"

namespace hostile {
namespace {

int CountThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // A real count is at least 1, the calling thread, so -1 stands apart as a failed snapshot.
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    // The snapshot holds the threads of the whole system, whatever process ID was passed, hence
    // the owner check.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

// Mapped views, and the committed private memory (the heaps) from the same
// walk: Wine leaves PrivateUsage at 0.
void WalkAddressSpace(Resources* resources) {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    const char* address = static_cast<const char*>(info.lpMinimumApplicationAddress);
    const char* end = static_cast<const char*>(info.lpMaximumApplicationAddress);
    while (address < end) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(address, &region, sizeof(region)) != sizeof(region)) break;
        // Views whose pages differ in protection or state show up as several regions; only the one
        // at the allocation base counts, so each view adds 1.
        if (region.State != MEM_FREE && region.Type == MEM_MAPPED &&
            region.BaseAddress == region.AllocationBase)
            ++resources->mappedViews;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            resources->privateBytes += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        // Without progress, or if the address wrapped at the top, the walk would never end.
        if (next <= address) break;
        address = next;
    }
}

// Live allocations, whatever the heaps keep committed around them.
size_t CountHeapBytes() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    size_t bytes = 0;
    // The returned count can exceed the array, so the index is bounded by both.
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        // HeapWalk starts from the beginning only when lpData is null, so the entry is zeroed
        // again for each heap.
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

}  // namespace

Resources MeasureResources() {
    Resources resources;
    resources.threads = CountThreads();
    WalkAddressSpace(&resources);
    resources.heapBytes = CountHeapBytes();
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof(memory);
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory))) {
        if (memory.PrivateUsage != 0) resources.privateBytes = memory.PrivateUsage;
        resources.workingSet = memory.WorkingSetSize;
    }
    resources.handles = wltest::CountLiveHandles();
    return resources;
}

std::string Describe(const Resources& r) {
    char text[200];
    // The divisions round down: 1535 bytes print as 1 KiB.
    std::snprintf(text, sizeof text,
                  "handles %d, threads %d, mapped views %d, heap %u KiB, private %u KiB, working set %u KiB",
                  r.handles, r.threads, r.mappedViews, static_cast<unsigned>(r.heapBytes / 1024),
                  static_cast<unsigned>(r.privateBytes / 1024), static_cast<unsigned>(r.workingSet / 1024));
    return text;
}

}  // namespace hostile
