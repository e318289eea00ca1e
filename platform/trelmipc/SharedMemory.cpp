#include "SharedMemory.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace trelm {
namespace {

// Precedes the caller's bytes in every block. 64 bytes keep the data
// cache-line aligned.
struct BlockHeader {
    std::atomic<uint32_t> magic;  // written last by the creator
    // Written by the creator before magic, read once each by the opener.
    std::atomic<uint32_t> size;
    std::atomic<uint32_t> sizeCheck;  // ~size: a torn or stray header does not pass
    uint32_t reserved[13];
};
// The same in processes of either width.
static_assert(sizeof(BlockHeader) == 64 && offsetof(BlockHeader, sizeCheck) == 8,
              "BlockHeader layout");

const uint32_t kMagic = 0x4d4c5254;  // "TRLM"
// A creator that lost the race to attach writes its header right after
// CreateFileMapping returns; a second creator waits this long for it. An
// opener does not wait: a block without its header is not there yet, and a
// peer must not be able to stall the opener with such a block.
const DWORD kHeaderWaitMs = 2000;

bool ValidName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    size_t length = strnlen(name, SharedMemory::kMaxNameLength + 1);
    if (length > SharedMemory::kMaxNameLength) return false;
    return strchr(name, '\\') == nullptr;  // no kernel namespace prefixes
}

std::string ObjectName(const char* name) { return std::string("TrelmIPC.Memory.") + name; }

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const char* name, uint32_t size) {
    if (!ValidName(name) || size == 0 || size > 0x7FFFFFFFu - sizeof(BlockHeader))
        return nullptr;
    std::unique_ptr<SharedMemory> block(new SharedMemory());
    const uint64_t total = uint64_t(size) + sizeof(BlockHeader);
    block->mapping_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                             DWORD(total >> 32), DWORD(total),
                                             ObjectName(name).c_str()));
    if (!block->mapping_) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!block->Attach(size, kHeaderWaitMs)) return nullptr;
        return block;
    }
    block->view_.Reset(MapViewOfFile(block->mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!block->view_) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(block->view_.Get());
    header->size.store(size, std::memory_order_relaxed);
    header->sizeCheck.store(~size, std::memory_order_relaxed);
    header->magic.store(kMagic, std::memory_order_release);
    block->data_ = static_cast<char*>(block->view_.Get()) + sizeof(BlockHeader);
    block->size_ = size;
    return block;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const char* name) {
    if (!ValidName(name)) return nullptr;
    std::unique_ptr<SharedMemory> block(new SharedMemory());
    block->mapping_.Reset(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ObjectName(name).c_str()));
    if (!block->mapping_ || !block->Attach(0, 0)) return nullptr;
    return block;
}

bool SharedMemory::Attach(uint32_t expectedSize, DWORD headerWaitMs) {
    view_.Reset(MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view_) return false;
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(view_.Get(), &info, sizeof(info)) != sizeof(info)) return false;
    const uint64_t extent = info.RegionSize;
    if (extent < sizeof(BlockHeader)) return false;

    BlockHeader* header = static_cast<BlockHeader*>(view_.Get());
    const DWORD start = GetTickCount();
    while (header->magic.load(std::memory_order_acquire) != kMagic) {
        if (GetTickCount() - start >= headerWaitMs) return false;
        Sleep(1);
    }
    const uint32_t size = header->size.load(std::memory_order_relaxed);
    const uint32_t check = header->sizeCheck.load(std::memory_order_relaxed);
    if (check != ~size || size == 0 || uint64_t(size) + sizeof(BlockHeader) > extent) return false;
    if (expectedSize != 0 && size != expectedSize) return false;
    data_ = static_cast<char*>(view_.Get()) + sizeof(BlockHeader);
    size_ = size;
    return true;
}

}  // namespace trelm
