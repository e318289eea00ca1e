/*
 * Frames packets on a stream: the two routing ids go first, and the message id behind them can be
 * looked at before anyone consumes it.
 */
#include "serialize/PacketFrame.h"

#include "serialize/SerializeStream.h"

namespace wl {

void WritePacketHeader(SerializeStream& stream, int32_t destID, int32_t groupID) {
    WriteInt32(stream, destID);
    WriteInt32(stream, groupID);
}

bool ReadPacketHeader(SerializeStream& stream, int32_t* destID, int32_t* groupID) {
    int32_t dest = 0;
    int32_t group = 0;
    stream.ReadBytes(&dest, 4);
    stream.ReadBytes(&group, 4);
    // One check covers both reads, since the failed flag is sticky, and neither output is touched
    // before it.
    if (stream.IsFailed()) return false;
    if (destID != nullptr) *destID = dest;
    if (groupID != nullptr) *groupID = group;
    return true;
}

bool PeekMessageID(const SerializeStream& stream, int32_t* messageID) {
    // Too few bytes is only an answer here; the stream is not marked failed.
    if (stream.IsFailed() || stream.GetRemaining() < 4) return false;
    const uint8_t* at = stream.GetData() + stream.GetReadPosition();
    // Built byte by byte because the cursor may be unaligned: 21 10 00 00 (hex) gives 0x1021,
    // which is 4129, kInitSessionID.
    const uint32_t value = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                           (static_cast<uint32_t>(at[2]) << 16) |
                           (static_cast<uint32_t>(at[3]) << 24);
    *messageID = static_cast<int32_t>(value);
    return true;
}

void WriteInt32(SerializeStream& stream, int32_t value) {
    stream.WriteBytes(&value, 4);
}

int32_t ReadInt32(SerializeStream& stream) {
    int32_t value = 0;
    stream.ReadBytes(&value, 4);
    return value;
}

uint32_t ReadUInt32(SerializeStream& stream) {
    uint32_t value = 0;
    stream.ReadBytes(&value, 4);
    return value;
}

}  // namespace wl
