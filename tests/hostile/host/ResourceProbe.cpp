#include "host/ResourceProbe.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

// A received packet's block in TrelmIPC (PacketPool.cpp): the packet's
// header rounded up to 16 bytes, then room for a size class of data; the
// first four bytes of the header mark a block given back, whether it went
// to the heap or is kept for reuse. A busy heap block of a class's size
// with that mark is one the pool keeps.
constexpr size_t kPacketDataOffset = 96;
constexpr uint32_t kFreedPacketMark = 0x44415254;
constexpr uint32_t kPacketClasses[] = {1024,      16 << 10,  72 << 10, 128 << 10,
                                       256 << 10, 512 << 10, 1u << 20, 2u << 20,
                                       4u << 20,  8u << 20,  16u << 20};

bool IsPooledPacketBlock(const PROCESS_HEAP_ENTRY& entry) {
    if (entry.cbData < kPacketDataOffset + kPacketClasses[0]) return false;
    bool classSize = false;
    for (uint32_t capacity : kPacketClasses)
        if (entry.cbData >= kPacketDataOffset + capacity &&
            entry.cbData < kPacketDataOffset + capacity + 64)
            classSize = true;
    if (!classSize) return false;
    uint32_t mark = 0;
    std::memcpy(&mark, entry.lpData, sizeof(mark));
    return mark == kFreedPacketMark;
}

// Live allocations, whatever the heaps keep committed around them.
void CountHeapBytes(Resources* resources) {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) continue;
            resources->heapBytes += entry.cbData;
            if (IsPooledPacketBlock(entry)) resources->pooledBytes += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
}

}  // namespace

Resources MeasureResources() {
    Resources resources;
    resources.threads = CountThreads();
    WalkAddressSpace(&resources);
    CountHeapBytes(&resources);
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
    char text[240];
    std::snprintf(
        text, sizeof text,
        "handles %d, threads %d, mapped views %d, heap %u KiB (%u KiB kept by the packet pool), "
        "private %u KiB, working set %u KiB",
        r.handles, r.threads, r.mappedViews, static_cast<unsigned>(r.heapBytes / 1024),
        static_cast<unsigned>(r.pooledBytes / 1024), static_cast<unsigned>(r.privateBytes / 1024),
        static_cast<unsigned>(r.workingSet / 1024));
    return text;
}

}  // namespace hostile
