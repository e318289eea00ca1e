// The library's own control messages, each read and written in one place.
// Write appends the message id and the fields after the routing header that
// the sender has already written. Read takes the fields that follow the id
// (the receiver has read or peeked it); on a short stream it returns false,
// leaving the fields as they were, and the stream has failed. QuitProcess is
// a bare id (see MessageIds.h) and has no class.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "serialize/MessageIds.h"
#include "workerlink/serialize.h"

namespace wl {

class SerializeStream;

// Reads a SIZE into *size; false, leaving it, when the 8 bytes are not there.
bool ReadSizeField(SerializeStream& stream, SIZE* size);

// A message whose one field is a SIZE.
template <int32_t Id>
class SizeMessage : public IPCMessage {
public:
    SizeMessage(int32_t width = 0, int32_t height = 0) : size{width, height} {}
    bool Write(void* handle) override {
        WriteSerialize(handle, Id);
        return WriteSerialize(handle, size);
    }
    bool Read(SerializeStream& stream) { return ReadSizeField(stream, &size); }

    SIZE size;
};

// Host to worker: opens a session; `id` is the sender's own session id.
class InitSessionMessage : public IPCMessage {
public:
    explicit InitSessionMessage(int32_t id = 0) : id(id) {}
    bool Write(void* handle) override;
    bool Read(SerializeStream& stream);

    int32_t id;
};

// Host to worker: the host stub has gone.
class DestroySessionMessage : public IPCMessage {
public:
    bool Write(void* handle) override;
};

// Host to worker: three values of the host application, in its order. The
// worker application reads them (OnSessionMessage).
class HostValuesMessage : public IPCMessage {
public:
    HostValuesMessage(int32_t a, int32_t b, int32_t c) : a(a), b(b), c(c) {}
    bool Write(void* handle) override;

    int32_t a;
    int32_t b;
    int32_t c;
};

// Host to worker: the new size of the host's canvas.
using ResizeMessage = SizeMessage<kResizeID>;

// Worker to host, to the channel: the worker's channel is up under `ipcName`.
class InitProcessCompleteMessage : public IPCMessage {
public:
    explicit InitProcessCompleteMessage(std::string ipcName = std::string())
        : ipcName(std::move(ipcName)) {}
    bool Write(void* handle) override;
    bool Read(SerializeStream& stream);

    std::string ipcName;
};

// Worker to host: answers InitSession; `id` is the sender's own session id.
class InitSessionCompleteMessage : public IPCMessage {
public:
    explicit InitSessionCompleteMessage(int32_t id = 0) : id(id) {}
    bool Write(void* handle) override;
    bool Read(SerializeStream& stream);

    int32_t id;
};

// Worker to host: the worker application (not the library) sends it when
// the session's shared bitmap holds new pixels; `size` is the bitmap's.
using BitmapUpdateMessage = SizeMessage<kBitmapUpdateID>;

// The message object behind a session table's `message` argument (see
// WL_MESSAGE_ARG); null for null.
inline IPCMessage* MessageFromArg(void* arg) {
    if (arg == nullptr) return nullptr;
    return reinterpret_cast<IPCMessage*>(static_cast<char*>(arg) - sizeof(IPCMessage));
}

}  // namespace wl
