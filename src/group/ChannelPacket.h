// Reading the message id of a channel-addressed packet.
#pragma once

#include <cstdint>

#include "serialize/SerializeStream.h"

namespace wl {

// The 32-bit message id at the stream's cursor, without consuming it, so that
// a packet the channel does not take reaches its handler as it was sent.
// False when fewer than 4 bytes are left or the stream has failed.
inline bool PeekMessageID(const SerializeStream& stream, int32_t* messageID) {
    if (stream.IsFailed() || stream.GetRemaining() < 4) return false;
    const uint8_t* at = stream.GetData() + stream.GetReadPosition();
    const uint32_t value = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                           (static_cast<uint32_t>(at[2]) << 16) |
                           (static_cast<uint32_t>(at[3]) << 24);
    *messageID = static_cast<int32_t>(value);
    return true;
}

}  // namespace wl
