#include "PacketPool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace trelm {
namespace {

const uint32_t kPacketMagic = 0x4b505254;  // "TRPK"
const uint32_t kDeadMagic = 0x44415254;    // freed
const size_t kDataOffset = (sizeof(SharePacket) + 15) & ~size_t(15);

// Bookkeeping in the library's part of the SharePacket.
struct PacketInternal {
    uint32_t magic;
    uint32_t sizeClass;  // index into kClasses, or kUnpooled
};
// After the queue link: the sender's process id, then its NUL-terminated name.
const size_t kSenderPidOffset = 24;
const size_t kSenderNameOffset = 28;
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
const SizeClass kClasses[] = {{1024, 256}, {16 * 1024, 64}, {72 * 1024, 32}};
const uint32_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

struct FreeList {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    void* blocks[256];
    uint32_t count = 0;

    void Lock() {
        while (busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void Unlock() { busy.clear(std::memory_order_release); }
};

FreeList* Lists() {
    // Never destroyed: packets may be freed while the process shuts down.
    static FreeList* lists = new FreeList[kClassCount];
    return lists;
}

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
        if (block == nullptr) block = std::malloc(kDataOffset + kClasses[sizeClass].capacity);
    } else {
        block = std::malloc(kDataOffset + size_t(size));
    }
    if (block == nullptr) return nullptr;
    SharePacket* packet = static_cast<SharePacket*>(block);
    std::memset(packet, 0, sizeof(SharePacket));
    InternalOf(packet)->magic = kPacketMagic;
    InternalOf(packet)->sizeClass = sizeClass;
    packet->dataSize = static_cast<int32_t>(size);
    packet->data = static_cast<unsigned char*>(block) + kDataOffset;
    return packet;
}

void PacketPool::Free(SharePacket* packet) {
    if (packet == nullptr || InternalOf(packet)->magic != kPacketMagic) return;
    InternalOf(packet)->magic = kDeadMagic;
    const uint32_t sizeClass = InternalOf(packet)->sizeClass;
    if (sizeClass < kClassCount) {
        FreeList& list = Lists()[sizeClass];
        list.Lock();
        const bool kept = list.count < kClasses[sizeClass].keep;
        if (kept) list.blocks[list.count++] = packet;
        list.Unlock();
        if (kept) return;
    }
    std::free(packet);
}

void PacketPool::SetSender(SharePacket* packet, const char* name, size_t length, uint32_t pid) {
    if (!IsLive(packet)) return;
    if (length > TRELM_NAME_BUFFER - 1) length = TRELM_NAME_BUFFER - 1;
    std::memcpy(packet->internal + kSenderPidOffset, &pid, sizeof(pid));
    std::memcpy(packet->internal + kSenderNameOffset, name, length);
    packet->internal[kSenderNameOffset + length] = '\0';
}

const char* PacketPool::Sender(const SharePacket* packet) {
    if (!IsLive(packet)) return "";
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
