#include "serialize/Messages.h"

#include "serialize/MessageIds.h"

namespace wl {

bool InitSessionMessage::Write(void* handle) {
    WriteSerialize(handle, kInitSessionID);
    return WriteSerialize(handle, id);
}

bool DestroySessionMessage::Write(void* handle) {
    return WriteSerialize(handle, kDestroySessionID);
}

bool HostValuesMessage::Write(void* handle) {
    WriteSerialize(handle, kHostValuesID);
    WriteSerialize(handle, a);
    WriteSerialize(handle, b);
    return WriteSerialize(handle, c);
}

bool ResizeMessage::Write(void* handle) {
    WriteSerialize(handle, kResizeID);
    return WriteSerialize(handle, size);
}

bool InitProcessCompleteMessage::Write(void* handle) {
    WriteSerialize(handle, kInitProcessCompleteID);
    return WriteSerialize(handle, ipcName);
}

bool InitSessionCompleteMessage::Write(void* handle) {
    WriteSerialize(handle, kInitSessionCompleteID);
    return WriteSerialize(handle, id);
}

}  // namespace wl
