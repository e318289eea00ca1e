// The routing header in front of every packet: destination session id, then
// group id, each a little-endian int32. The message id and its fields follow
// (serialize/Messages.h reads and writes the library's own).
// Portable: no Windows headers.
#pragma once

#include <cstdint>

namespace wl {

class SerializeStream;

constexpr int32_t kPacketHeaderSize = 8;

void WritePacketHeader(SerializeStream& stream, int32_t destID, int32_t groupID);

// Reads the header at the cursor. False when the stream has failed (the header
// was short, or the stream had failed before); the outputs are then left as
// they were. Either output may be null to skip it.
bool ReadPacketHeader(SerializeStream& stream, int32_t* destID, int32_t* groupID);

// Appends a little-endian 32-bit value.
void WriteInt32(SerializeStream& stream, int32_t value);

// The 32-bit message id at the stream's cursor, without consuming it, so that
// a packet the channel does not take reaches its handler as it was sent.
// False when fewer than 4 bytes are left or the stream has failed.
bool PeekMessageID(const SerializeStream& stream, int32_t* messageID);

// The next 32-bit value, or 0 when it cannot be read (the stream is then
// failed, as after any short read).
int32_t ReadInt32(SerializeStream& stream);
uint32_t ReadUInt32(SerializeStream& stream);

}  // namespace wl
