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
    // Returns a packet's block to the heap, never keeping it: for packets
    // that a peer abandoned, whose size it chose.
    static void Discard(SharePacket* packet);
    // Heap bytes the packet's block takes (header, data and the unused rest
    // of its size class); 0 for null and foreign blocks. What receive limits count.
    static size_t BlockBytes(const SharePacket* packet);
    // Data bytes the packet's block has room for; 0 for null and foreign blocks.
    static uint32_t Capacity(const SharePacket* packet);

    // Where in SharePacket::internal a holder of the packet may keep one
    // pointer (the receive queue's link).
    static const size_t kLinkOffset = 16;

    // Records who sent the packet: the IPC name its link was checked
    // against (cut to TRELM_NAME_BUFFER - 1 characters) and that process's id.
    static void SetSender(SharePacket* packet, const char* name, size_t length, uint32_t pid);
    // The recorded sender; "" and 0 for null, a foreign block or none recorded.
    static const char* Sender(const SharePacket* packet);
    static uint32_t SenderProcessId(const SharePacket* packet);
};

}  // namespace trelm
