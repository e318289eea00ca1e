// The size of a session's shared pixel block. Both sides compute it in 64 bits
// with the same limit, so a size announced by the other process can never
// wrap into a small block. Free of <windows.h>: the native fuzz build checks it.
#pragma once

#include <cstdint>

namespace wl {

// Bytes in front of the image: the dirty rectangle.
constexpr uint32_t kSharedBitmapHeaderSize = 16;
// Largest block (header and image) either side creates or opens.
constexpr uint32_t kSharedBitmapMaxBlockSize = 256u * 1024u * 1024u;

// 16 + width x height x 4; 0 for a width or height below 1 and for a block
// larger than kSharedBitmapMaxBlockSize.
inline uint32_t SharedBitmapBlockSize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return 0;
    const uint64_t size = kSharedBitmapHeaderSize + uint64_t(width) * uint64_t(height) * 4;
    return size <= kSharedBitmapMaxBlockSize ? uint32_t(size) : 0;
}

}  // namespace wl
