// One side's handle on a session's shared image: a named shared-memory block
// holding a dirty rectangle and then the pixels, guarded by a named mutex.
//
// The worker creates the block (Create) and copies changed rectangles of its
// bitmaps into it (WriteFromBitmap), widening the dirty rectangle; the host
// opens it (Open) and copies the dirty part into its own bitmap
// (ReadToBitmap), which empties the rectangle. Block layout, little-endian:
//
//   offset 0   RECT left, top, right, bottom (int32 each, right and bottom
//              exclusive); all zero when nothing waits to be read
//   offset 16  width x height pixels of 4 bytes, top row first, no padding
//
// The block and the rectangle in it are written by the other process too:
// sizes are computed in 64 bits, the block's size is checked before any pixel
// is touched, and the rectangle is read once and clipped to the image.
//
// Used by one thread at a time.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TrelmIPC.h"
#include "Vaskel32.h"
#include "sharebitmap/BitmapSize.h"
#include "sharebitmap/NamedMutex.h"

namespace wl {

class ShareBitmap {
public:
    // Bytes in front of the image: the dirty rectangle.
    static const uint32_t kHeaderSize = kSharedBitmapHeaderSize;
    // Largest block (header and image) either side creates or opens.
    static const uint32_t kMaxBlockSize = kSharedBitmapMaxBlockSize;
    // "<base>_SB_MUTEX": one per session.
    static std::string MutexName(const std::string& base);
    // "<base>_SB_SHAREMEMORY_<width>_<height>": one per session and size.
    static std::string MemoryName(const std::string& base, int32_t width, int32_t height);
    // 16 + width x height x 4; 0 for a width or height below 1 and for a
    // block larger than kMaxBlockSize.
    static uint32_t BlockSize(int32_t width, int32_t height);

    ShareBitmap() = default;
    // Closes the block and the mutex handle.
    virtual ~ShareBitmap();
    ShareBitmap(const ShareBitmap&) = delete;
    ShareBitmap& operator=(const ShareBitmap&) = delete;

    // Worker side: creates the mutex and a block of width x height with an
    // empty dirty rectangle. False if already open, for a refused size, or
    // when the mutex or the block cannot be created.
    bool Create(const std::string& base, int32_t width, int32_t height);
    // Host side: opens the worker's mutex and block, without waiting for the
    // mutex (a worker that keeps it must not stall the host). False if already
    // open, for a refused size, or when either does not exist.
    bool Open(const std::string& base, int32_t width, int32_t height);
    // Worker side: copies `rect` of `bitmap` (clipped to the bitmap and the
    // image) to the same place in the image and adds it to the dirty
    // rectangle. Waits for the mutex. True also when the bitmap could not be
    // locked (then only the rectangle grows).
    bool WriteFromBitmap(VaskelBitmap bitmap, RECT rect);
    // Host side: copies the dirty part of the image into *bitmap, which must
    // be exactly width x height, remembers the rectangle (GetDirtyRect) and
    // empties it in the block. Never waits: false at once while the worker
    // holds the mutex, and false without reading when the mutex was abandoned.
    // False when nothing (inside the image) is dirty.
    bool ReadToBitmap(VaskelBitmap* bitmap);
    // Host side: as ReadToBitmap, but copies about `budgetBytes` of pixels
    // at most (whole rows, one at least), so that a large image can be
    // taken a part at a time. The dirty part that is left stays with this
    // object and goes first in the next reads, top row first, ahead of what
    // the worker marks meanwhile (which is merged and kept for after it);
    // *more says whether anything is left. GetDirtyRect gives the rows this
    // read copied. A read without a budget takes everything left as well.
    bool ReadToBitmap(VaskelBitmap* bitmap, size_t budgetBytes, bool* more);
    // Whether an earlier read left part of the dirty image behind.
    bool HasPending() const;
    // Detaches from the block; the mutex handle stays until destruction. The
    // worker's side waits for the mutex, the host's does not. False if not open.
    bool Close();

    bool IsOpen() const { return open; }
    // The size given to the successful Create or Open; 0 x 0 before.
    SIZE GetSize() const { return SIZE{width, height}; }
    // The rectangle that the last ReadToBitmap copied, inside the image;
    // empty after a read that found nothing.
    RECT GetDirtyRect() const { return lastDirty; }

private:
    // The block's first byte if its size is exactly 16 + width x height x 4,
    // else null.
    unsigned char* CheckedBlock(int32_t imageWidth, int32_t imageHeight) const;

    bool open = false;
    TrelmMemory memory = 0;
    NamedMutex mutex;
    int32_t width = 0;
    int32_t height = 0;
    RECT headerCopy = {0, 0, 0, 0};
    RECT lastDirty = {0, 0, 0, 0};
    // Host side: dirty rows taken from the block but not copied yet, the
    // part in progress and the part marked since it began.
    RECT pendingDirty = {0, 0, 0, 0};
    RECT laterDirty = {0, 0, 0, 0};
    bool creator = false;  // made by Create: the worker's side
};

}  // namespace wl
