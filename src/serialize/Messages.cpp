/*
 * Puts the control messages on a serialize handle and takes them back off a stream. A Write sends
 * the message id and then any fields in a fixed order; a Read starts just after the id. Reads go
 * through a local that is stored only once the stream is known to be good.
 */
#include "serialize/Messages.h"

#include "serialize/MessageIds.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

namespace wl {
namespace {

bool ReadId(SerializeStream& stream, int32_t* id) {
    const int32_t value = ReadInt32(stream);
    // A failed read also gives 0, so only the flag tells it from an id that really is 0.
    if (stream.IsFailed()) return false;
    *id = value;
    return true;
}

}  // namespace

bool ReadSizeField(SerializeStream& stream, SIZE* size) {
    SIZE value = {0, 0};
    if (!stream.ReadBytes(&value, static_cast<int32_t>(sizeof(value)))) return false;
    *size = value;
    return true;
}

bool InitSessionMessage::Write(void* handle) {
    // This result can be dropped: a write returns false only for a null handle, which the last
    // call reports as well.
    WriteSerialize(handle, kInitSessionID);
    return WriteSerialize(handle, id);
}

bool InitSessionMessage::Read(SerializeStream& stream) { return ReadId(stream, &id); }

bool DestroySessionMessage::Write(void* handle) {
    return WriteSerialize(handle, kDestroySessionID);
}

bool HostValuesMessage::Write(void* handle) {
    WriteSerialize(handle, kHostValuesID);
    WriteSerialize(handle, a);
    WriteSerialize(handle, b);
    return WriteSerialize(handle, c);
}

bool InitProcessCompleteMessage::Write(void* handle) {
    WriteSerialize(handle, kInitProcessCompleteID);
    return WriteSerialize(handle, ipcName);
}

bool InitProcessCompleteMessage::Read(SerializeStream& stream) {
    std::string name;
    ReadString(stream, name);
    if (stream.IsFailed()) return false;
    ipcName.swap(name);
    return true;
}

bool InitSessionCompleteMessage::Write(void* handle) {
    WriteSerialize(handle, kInitSessionCompleteID);
    return WriteSerialize(handle, id);
}

bool InitSessionCompleteMessage::Read(SerializeStream& stream) { return ReadId(stream, &id); }

}  // namespace wl
