// A message whose id and fields a function writes: the remote layer's
// requests and answers are built in place rather than as a class apiece.
#pragma once

#include <utility>

#include "workerlink/serialize.h"

namespace wl {
namespace remote {

template <class F>
class BodyMessage : public IPCMessage {
public:
    explicit BodyMessage(F write) : write(std::move(write)) {}
    bool Write(void* handle) override {
        write(handle);
        return true;
    }

private:
    F write;
};

template <class F>
BodyMessage<F> MakeMessage(F write) {
    return BodyMessage<F>(std::move(write));
}

// Reads one value; false once the stream has run short.
template <class T>
bool Get(void* stream, T& value) {
    ReadSerialize(stream, value);
    return !IsSerializeFailed(stream);
}

}  // namespace remote
}  // namespace wl
