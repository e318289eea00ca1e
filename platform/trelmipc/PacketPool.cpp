/*
 * Allocates packet blocks, each a SharePacket header followed by its data, and recycles them
 * through one locked free list per size class. Allocate picks the smallest class that fits and
 * falls back to the heap; Free returns the block to its list while that list and the shared budget
 * for large blocks have room; Discard bypasses the lists. A magic number at the start of internal
 * marks a block as live, and the other methods check it before they use the packet.
 */
#include "PacketPool.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace trelm {
namespace {

const uint32_t kPacketMagic = 0x4b505254;  // "TRPK"
const uint32_t kDeadMagic = 0x44415254;    // freed
// Rounds the header up to a multiple of 16, so the data keeps the block's alignment up to 16
// bytes; a header of 100 bytes would give 112.
const size_t kDataOffset = (sizeof(SharePacket) + 15) & ~size_t(15);

// Bookkeeping in the library's part of the SharePacket.
struct PacketInternal {
    uint32_t magic;
    uint32_t sizeClass;  // index into kClasses, or kUnpooled
};
// After the queue link: the sender's process id, then its NUL-terminated name.
const size_t kSenderPidOffset = 24;
const size_t kSenderNameOffset = 28;
// With 8-byte pointers the link fills bytes 16 to 23, the pid 24 to 27, and the name starts at 28.
// They must not overlap, because the queue link and the sender are set independently.
static_assert(sizeof(PacketInternal) <= PacketPool::kLinkOffset &&
                  PacketPool::kLinkOffset + sizeof(void*) <= kSenderPidOffset &&
                  kSenderPidOffset + sizeof(uint32_t) <= kSenderNameOffset &&
                  kSenderNameOffset + TRELM_NAME_BUFFER <= sizeof(SharePacket::internal),
              "internal fits");

const uint32_t kUnpooled = 0xFFFFFFFFu;
struct SizeClass {
    uint32_t capacity;
    uint32_t keep;  // blocks kept for reuse at most
};
// Large blocks are kept too: a fresh one costs a page fault per page (under
// Wine also a mapping of its own), more than copying the packet into it.
// What they may keep in all is bounded by kLargeBudget.
const uint32_t kLarge = 4;
// Ascending by capacity, since Allocate takes the first class that fits. No keep may exceed the
// 256 slots of FreeList::blocks.
const SizeClass kClasses[] = {{1024, 256},       {16 * 1024, 64},  {72 * 1024, 32},
                              {128 * 1024, kLarge}, {256 * 1024, kLarge}, {512 * 1024, kLarge},
                              {1u << 20, kLarge},   {2u << 20, kLarge},   {4u << 20, kLarge},
                              {8u << 20, kLarge},   {16u << 20, kLarge}};
const uint32_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);
// Index of the 128 KiB class; it must move if a class is added before that one.
const uint32_t kFirstLarge = 3;
// Counts capacities without headers: two kept 16 MiB blocks use it up, and the next large block
// freed goes to the heap.
const uint32_t kLargeBudget = 32u << 20;
std::atomic<uint32_t> keptLargeBytes(0);

struct FreeList {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    void* blocks[256] = {};
    uint32_t count = 0;
    bool closed = false;  // the module is unloading: keep nothing more

    void Lock() {
        while (busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void Unlock() { busy.clear(std::memory_order_release); }
};

// Kept blocks go back to the heap when the module unloads (a host may load
// and unload the library many times). A list whose lock is held then, by a
// thread that process exit has already ended, is left as it is.
struct FreeLists {
    FreeList lists[kClassCount];

    ~FreeLists() {
        for (FreeList& list : lists) {
            if (list.busy.test_and_set(std::memory_order_acquire)) continue;
            list.closed = true;
            for (uint32_t i = 0; i < list.count; ++i) std::free(list.blocks[i]);
            list.count = 0;
            list.Unlock();
        }
    }
};

FreeLists freeLists;

FreeList* Lists() { return freeLists.lists; }

PacketInternal* InternalOf(SharePacket* packet) {
    return reinterpret_cast<PacketInternal*>(packet->internal);
}

bool IsLive(const SharePacket* packet) {
    if (packet == nullptr) return false;
    uint32_t magic = 0;
    std::memcpy(&magic, packet->internal, sizeof(magic));
    return magic == kPacketMagic;
}

}  // namespace

SharePacket* PacketPool::Allocate(uint32_t size) {
    uint32_t sizeClass = kUnpooled;
    // A size of 70000 lands in the 72 KiB class (73728 bytes); above 16 MiB the block is made to
    // measure and never kept.
    for (uint32_t i = 0; i < kClassCount; ++i) {
        if (size <= kClasses[i].capacity) {
            sizeClass = i;
            break;
        }
    }
    void* block = nullptr;
    if (sizeClass != kUnpooled) {
        FreeList& list = Lists()[sizeClass];
        list.Lock();
        if (list.count != 0) block = list.blocks[--list.count];
        list.Unlock();
        // A block in use does not count against the budget, so its capacity is given back as it
        // leaves the list.
        if (block != nullptr && sizeClass >= kFirstLarge)
            keptLargeBytes.fetch_sub(kClasses[sizeClass].capacity, std::memory_order_relaxed);
        if (block == nullptr) block = std::malloc(kDataOffset + kClasses[sizeClass].capacity);
    } else {
        block = std::malloc(kDataOffset + size_t(size));
    }
    if (block == nullptr) return nullptr;
    SharePacket* packet = static_cast<SharePacket*>(block);
    std::memset(packet, 0, sizeof(SharePacket));
    InternalOf(packet)->magic = kPacketMagic;
    InternalOf(packet)->sizeClass = sizeClass;
    // Capacity reads this back for unpooled blocks, so there it must not be raised beyond the room
    // the block has.
    packet->dataSize = static_cast<int32_t>(size);
    packet->data = static_cast<unsigned char*>(block) + kDataOffset;
    return packet;
}

void PacketPool::Free(SharePacket* packet) {
    if (packet == nullptr || InternalOf(packet)->magic != kPacketMagic) return;
    // Marked before the block enters a list, so a second Free finds no live packet while it waits
    // there.
    InternalOf(packet)->magic = kDeadMagic;
    const uint32_t sizeClass = InternalOf(packet)->sizeClass;
    if (sizeClass < kClassCount) {
        const uint32_t capacity = kClasses[sizeClass].capacity;
        const bool large = sizeClass >= kFirstLarge;
        // The bytes are reserved before the test, so threads freeing at once cannot together keep
        // more than the budget; each path that does not keep the block takes them back.
        if (large && keptLargeBytes.fetch_add(capacity, std::memory_order_relaxed) + capacity >
                         kLargeBudget) {
            keptLargeBytes.fetch_sub(capacity, std::memory_order_relaxed);
            std::free(packet);
            return;
        }
        FreeList& list = Lists()[sizeClass];
        list.Lock();
        const bool kept = !list.closed && list.count < kClasses[sizeClass].keep;
        if (kept) list.blocks[list.count++] = packet;
        list.Unlock();
        if (kept) return;
        if (large) keptLargeBytes.fetch_sub(capacity, std::memory_order_relaxed);
    }
    std::free(packet);
}

void PacketPool::Discard(SharePacket* packet) {
    if (!IsLive(packet)) return;
    // The budget needs no correction: Allocate already took a large block off the count.
    InternalOf(packet)->magic = kDeadMagic;
    std::free(packet);
}

uint32_t PacketPool::Capacity(const SharePacket* packet) {
    if (!IsLive(packet)) return 0;
    uint32_t sizeClass = 0;
    std::memcpy(&sizeClass, packet->internal + offsetof(PacketInternal, sizeClass), sizeof(sizeClass));
    if (sizeClass < kClassCount) return kClasses[sizeClass].capacity;
    return static_cast<uint32_t>(packet->dataSize);
}

size_t PacketPool::BlockBytes(const SharePacket* packet) {
    if (!IsLive(packet)) return 0;
    return kDataOffset + size_t(Capacity(packet));
}

void PacketPool::SetSender(SharePacket* packet, const char* name, size_t length, uint32_t pid) {
    if (!IsLive(packet)) return;
    // Leaves room for the terminator; the name passed in needs none, since length decides.
    if (length > TRELM_NAME_BUFFER - 1) length = TRELM_NAME_BUFFER - 1;
    std::memcpy(packet->internal + kSenderPidOffset, &pid, sizeof(pid));
    std::memcpy(packet->internal + kSenderNameOffset, name, length);
    packet->internal[kSenderNameOffset + length] = '\0';
}

const char* PacketPool::Sender(const SharePacket* packet) {
    if (!IsLive(packet)) return "";
    // Points into the packet, so it is valid only until the packet is freed.
    return reinterpret_cast<const char*>(packet->internal + kSenderNameOffset);
}

uint32_t PacketPool::SenderProcessId(const SharePacket* packet) {
    if (!IsLive(packet)) return 0;
    uint32_t pid = 0;
    std::memcpy(&pid, packet->internal + kSenderPidOffset, sizeof(pid));
    return pid;
}

}  // namespace trelm

extern "C" {

TRELMIPC_API const char* TRELMIPC_CALL SharePacketGetSender(const SharePacket* packet) {
    return trelm::PacketPool::Sender(packet);
}

TRELMIPC_API uint32_t TRELMIPC_CALL SharePacketGetSenderProcessId(const SharePacket* packet) {
    return trelm::PacketPool::SenderProcessId(packet);
}

}  // extern "C"
