// One side's view of a named shared-memory block.
//
// The mapping starts with a small header that records the size the creator
// asked for; callers see only the bytes behind it. The size is read once, when
// the block is attached, and checked against the extent of the mapping, so a
// peer that rewrites the header later can neither change what this side
// reports nor make it reach past the end of the view.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "handles/ScopedHandle.h"

namespace trelm {

class SharedMemory {
public:
    // Longest accepted block name, terminator excluded.
    static const size_t kMaxNameLength = 200;

    // Creates the block, or attaches to an existing one created with the same
    // size. Null for a bad name, a size of 0, another size, or a system failure.
    static std::unique_ptr<SharedMemory> Create(const char* name, uint32_t size);
    // Attaches to an existing block; null if there is none or it is malformed.
    static std::unique_ptr<SharedMemory> Open(const char* name);

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* Data() const { return data_; }
    uint32_t Size() const { return size_; }

private:
    SharedMemory() = default;
    // Maps the view of `mapping_` and takes the size from its header, waiting
    // up to `headerWaitMs` for a creator that has not written it yet; when
    // `expectedSize` is not 0 the header must say the same.
    bool Attach(uint32_t expectedSize, DWORD headerWaitMs);

    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    void* data_ = nullptr;
    uint32_t size_ = 0;
};

}  // namespace trelm
