// What the host and its worker of the other width say: typed messages, and
// one message the raw way (an IPCMessage class and ReadSerialize by hand)
// to show that both travel alike.
#pragma once

#include <stdint.h>

#include <string>

#include <workerlink.h>

namespace other {

// W->H, first thing in a session.
struct WorkerHello {
    static constexpr uint32_t kID = 6001;
    uint32_t processID = 0;
    uint32_t pointerBits = 0;
    WL_MESSAGE_FIELDS(processID, pointerBits)
};

// H->W, synchronous: answered with a Sum.
struct Add {
    static constexpr uint32_t kID = 6002;
    int32_t a = 0;
    int32_t b = 0;
    WL_MESSAGE_FIELDS(a, b)
};
struct Sum {
    int32_t value = 0;
    uint32_t notesSeen = 0;  // raw notes the worker has read whole
    WL_MESSAGE_FIELDS(value, notesSeen)
};

// H->W, the raw way: the id and the fields written by hand, in the order
// the reader takes them.
constexpr uint32_t kNoteID = 6003;
class NoteMessage : public IPCMessage {
public:
    explicit NoteMessage(const std::string& text) : text_(text) {}
    bool Write(void* stream) override {
        WriteSerialize(stream, kNoteID);
        return WriteSerialize(stream, text_);
    }

private:
    std::string text_;
};

}  // namespace other
