#include "sharebitmap/ShareBitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wl {

// The block is mapped by a worker and a host of either width: its header is
// the RECT's four int32, whatever the pointer size.
static_assert(sizeof(RECT) == ShareBitmap::kHeaderSize && sizeof(LONG) == 4,
              "the shared bitmap's header");

namespace {

const RECT kEmpty = {0, 0, 0, 0};

// Owns a mutex that a wait acquired, until the end of the scope.
class MutexHold {
public:
    MutexHold(NamedMutex& mutex, NamedMutex::WaitResult result)
        : mutex_(mutex),
          owned_(result == NamedMutex::WaitResult::Acquired ||
                 result == NamedMutex::WaitResult::Abandoned) {}
    ~MutexHold() {
        if (owned_) mutex_.Release();
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    bool Owned() const { return owned_; }

private:
    NamedMutex& mutex_;
    bool owned_;
};

// `rect` clipped to `bounds`; empty (all zero) for an empty or inverted one.
RECT Clip(const RECT& rect, const RECT& bounds) {
    RECT clipped;
    if (!IntersectRect(&clipped, &rect, &bounds)) return kEmpty;
    return clipped;
}

}  // namespace

std::string ShareBitmap::MutexName(const std::string& base) { return base + "_SB_MUTEX"; }

std::string ShareBitmap::MemoryName(const std::string& base, int32_t width, int32_t height) {
    return base + "_SB_SHAREMEMORY_" + std::to_string(width) + "_" + std::to_string(height);
}

uint32_t ShareBitmap::BlockSize(int32_t width, int32_t height) {
    return SharedBitmapBlockSize(width, height);
}

ShareBitmap::~ShareBitmap() { Close(); }

unsigned char* ShareBitmap::CheckedBlock(int32_t imageWidth, int32_t imageHeight) const {
    const uint32_t expected = BlockSize(imageWidth, imageHeight);
    if (memory == 0 || expected == 0 || ShareMemoryGetSize(memory) != expected) return nullptr;
    return static_cast<unsigned char*>(ShareMemoryGetData(memory));
}

bool ShareBitmap::Create(const std::string& base, int32_t newWidth, int32_t newHeight) {
    if (open) return false;
    open = true;
    const uint32_t blockSize = BlockSize(newWidth, newHeight);
    mutex.Close();
    if (blockSize == 0 || !mutex.Create(MutexName(base).c_str())) {
        open = false;
        return false;
    }
    // An abandoned mutex is ours now; the block's header is reset below and
    // every later write re-marks what it copies.
    MutexHold hold(mutex, mutex.Wait(INFINITE));
    if (!hold.Owned()) {
        open = false;
        return false;
    }
    memory = ShareMemoryCreate(MemoryName(base, newWidth, newHeight).c_str(), blockSize);
    unsigned char* block = CheckedBlock(newWidth, newHeight);
    if (block == nullptr) {
        if (memory != 0) ShareMemoryDisconnect(memory);
        memory = 0;
        open = false;
        return false;
    }
    std::memcpy(block, &kEmpty, kHeaderSize);
    headerCopy = kEmpty;
    width = newWidth;
    height = newHeight;
    creator = true;
    return true;
}

bool ShareBitmap::Open(const std::string& base, int32_t newWidth, int32_t newHeight) {
    if (open) return false;
    open = true;
    mutex.Close();
    if (BlockSize(newWidth, newHeight) == 0 || !mutex.Open(MutexName(base).c_str())) {
        open = false;
        return false;
    }
    // No wait for the mutex: the host's window thread must never stand still
    // for a worker that keeps it. The rectangle copied here is only a first
    // look; every read takes it again under the mutex.
    memory = ShareMemoryOpen(MemoryName(base, newWidth, newHeight).c_str());
    if (memory == 0) {
        open = false;
        return false;
    }
    // A block of the wrong size stays open (reads then fail) but is not read.
    headerCopy = kEmpty;
    pendingDirty = kEmpty;
    laterDirty = kEmpty;
    if (const unsigned char* block = CheckedBlock(newWidth, newHeight))
        std::memcpy(&headerCopy, block, kHeaderSize);
    width = newWidth;
    height = newHeight;
    creator = false;
    return true;
}

bool ShareBitmap::WriteFromBitmap(VaskelBitmap bitmap, RECT rect) {
    if (!open) return false;
    // Abandoned: a writer died half-way. Carrying on is sound: the rectangle
    // is clipped below, and what this and later writes copy is marked dirty
    // again, so the host gets whole rows of current pixels.
    MutexHold hold(mutex, mutex.Wait(INFINITE));
    if (!hold.Owned()) return false;

    SIZE source = {0, 0};
    if (bitmap == 0 || !GetBitmapSize(bitmap, &source)) return false;
    unsigned char* block = CheckedBlock(width, height);
    if (block == nullptr) return false;
    std::memcpy(&headerCopy, block, kHeaderSize);

    const RECT image = {0, 0, width, height};
    const RECT sourceBounds = {0, 0, source.cx, source.cy};
    const RECT clipped = Clip(Clip(rect, sourceBounds), image);

    VaskelBitmapLock lock = {};
    if (!IsRectEmpty(&clipped) && LockBitmapBits(bitmap, &lock, &clipped)) {
        const size_t rowBytes = size_t(clipped.right - clipped.left) * 4;
        if (lock.width == clipped.right - clipped.left &&
            lock.height == clipped.bottom - clipped.top && size_t(lock.stride) >= rowBytes) {
            const unsigned char* in = static_cast<const unsigned char*>(lock.bits);
            for (int32_t y = clipped.top; y < clipped.bottom; ++y, in += lock.stride) {
                unsigned char* out =
                    block + kHeaderSize + (size_t(y) * size_t(width) + size_t(clipped.left)) * 4;
                std::memcpy(out, in, rowBytes);
            }
        }
        UnlockBitmapBits(bitmap, 0);
    }

    RECT dirty = kEmpty;
    const RECT previous = Clip(headerCopy, image);
    if (!UnionRect(&dirty, &clipped, &previous)) dirty = kEmpty;
    headerCopy = dirty;
    std::memcpy(block, &dirty, kHeaderSize);
    return true;
}

bool ShareBitmap::ReadToBitmap(VaskelBitmap* bitmap) {
    bool more = false;
    return ReadToBitmap(bitmap, SIZE_MAX, &more);
}

bool ShareBitmap::HasPending() const {
    return !IsRectEmpty(&pendingDirty) || !IsRectEmpty(&laterDirty);
}

bool ShareBitmap::ReadToBitmap(VaskelBitmap* bitmap, size_t budgetBytes, bool* more) {
    *more = open && HasPending();
    if (!open) return false;
    const NamedMutex::WaitResult result = mutex.Wait(0);
    MutexHold hold(mutex, result);
    // Busy: what the worker writes meanwhile is merged into the rectangle for
    // the next read. Abandoned: the image may be half-written; give it back.
    if (result != NamedMutex::WaitResult::Acquired) return false;

    SIZE size = {0, 0};
    if (bitmap == nullptr || *bitmap == 0 || !GetBitmapSize(*bitmap, &size) ||
        size.cx != width || size.cy != height)
        return false;
    const unsigned char* header = static_cast<const unsigned char*>(ShareMemoryGetData(memory));
    if (header == nullptr || ShareMemoryGetSize(memory) < kHeaderSize) {
        lastDirty = kEmpty;
        return false;
    }
    std::memcpy(&headerCopy, header, kHeaderSize);
    const RECT image = {0, 0, width, height};
    const RECT destination = {0, 0, size.cx, size.cy};
    const RECT dirty = Clip(Clip(headerCopy, image), destination);
    lastDirty = kEmpty;
    RECT later = kEmpty;
    if (!UnionRect(&later, &laterDirty, &dirty)) later = kEmpty;
    // A read without a budget copies everything at once, as a small image
    // does: no part is kept apart for later.
    if (budgetBytes == SIZE_MAX) {
        RECT all = kEmpty;
        if (!UnionRect(&all, &pendingDirty, &later)) all = kEmpty;
        pendingDirty = all;
        later = kEmpty;
    } else if (IsRectEmpty(&pendingDirty)) {
        pendingDirty = later;
        later = kEmpty;
    }
    laterDirty = later;
    *more = HasPending();
    if (IsRectEmpty(&pendingDirty)) return false;
    unsigned char* block = CheckedBlock(width, height);
    if (block == nullptr) return false;

    // Rows from the top of the part in progress, as many as the budget holds.
    RECT copy = pendingDirty;
    const size_t rowBytes = size_t(copy.right - copy.left) * 4;
    const size_t rows = std::max<size_t>(1, budgetBytes / rowBytes);
    if (size_t(copy.bottom - copy.top) > rows) copy.bottom = copy.top + static_cast<LONG>(rows);
    VaskelBitmapLock lock = {};
    if (LockBitmapBits(*bitmap, &lock, &copy)) {
        if (lock.width == copy.right - copy.left && lock.height == copy.bottom - copy.top &&
            size_t(lock.stride) >= rowBytes) {
            unsigned char* out = static_cast<unsigned char*>(lock.bits);
            for (int32_t y = copy.top; y < copy.bottom; ++y, out += lock.stride) {
                const unsigned char* in =
                    block + kHeaderSize + (size_t(y) * size_t(width) + size_t(copy.left)) * 4;
                std::memcpy(out, in, rowBytes);
            }
        }
        UnlockBitmapBits(*bitmap, 0);
    }
    lastDirty = copy;
    if (copy.bottom < pendingDirty.bottom)
        pendingDirty.top = copy.bottom;
    else
        pendingDirty = kEmpty;
    headerCopy = kEmpty;
    std::memcpy(block, &kEmpty, kHeaderSize);
    *more = HasPending();
    return true;
}

bool ShareBitmap::Close() {
    if (!open) return false;
    // Detaching the host's own view needs no agreement from the worker, so
    // only the creator waits.
    MutexHold hold(mutex, creator ? mutex.Wait(INFINITE) : NamedMutex::WaitResult::Failed);
    open = false;
    if (memory != 0) ShareMemoryDisconnect(memory);
    memory = 0;
    pendingDirty = kEmpty;
    laterDirty = kEmpty;
    return true;
}

}  // namespace wl
