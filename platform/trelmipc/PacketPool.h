// Storage of received packets: one block holds the SharePacket and its data.
// Blocks of common sizes are kept for reuse, a bounded number per size.
// Portable and thread-safe.
#pragma once

#include <cstdint>

#include "TrelmIPC.h"

namespace trelm {

class PacketPool {
public:
    // A packet with room for `size` data bytes, its fields zeroed except
    // dataSize and data; null when memory is short.
    static SharePacket* Allocate(uint32_t size);
    // Returns a packet from Allocate; null and foreign blocks are ignored.
    static void Free(SharePacket* packet);

    // Where in SharePacket::internal a holder of the packet may keep one
    // pointer (the receive queue's link).
    static const size_t kLinkOffset = 16;
};

}  // namespace trelm
