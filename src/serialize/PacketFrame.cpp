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
    if (stream.IsFailed()) return false;
    if (destID != nullptr) *destID = dest;
    if (groupID != nullptr) *groupID = group;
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
