// What the benchmark host and worker say to each other, on top of the
// library's own messages. Both sides build it from the public serialize
// family only.
//
// Sizes are packet sizes: every byte on the wire, the library's 8-byte
// routing header included, so that "64 bytes" means the same thing for the
// library and for the raw baselines.
#pragma once

#include <stdint.h>

#include <string>

#include <workerlink.h>

namespace pathbench {

// On a worker's command line: deliver on the channel's listener thread.
const wchar_t kListenerArgument[] = L"delivery=listener";

// Application message ids (the library keeps 4129..4138 for itself).
enum : uint32_t {
    kReadyID = 0x6101,  // H->W: answer with kReadyAckID
    kReadyAckID,        // W->H: uint32 worker process id
    kEchoID,            // H->W, synchronous: string; the response is as long as the request
    kSinkResetID,       // H->W: uint32 packets to expect (counted per worker process)
    kSinkDataID,        // H->W: string
    kSinkDoneID,        // W->H: uint32 packets, uint64 bytes
    kFloodID,           // H->W: uint32 count, uint32 packet size: the worker sends kFloodDataID
    kFloodDataID,       // W->H: string
    kFrameID,           // H->W: RECT to publish, uint32 sequence number, uint32 1 to get
                        // kFrameTimesID after the picture
    kPingBackID,        // H->W: uint32 sequence number: the worker answers kPongID at once
    kPongID,            // W->H: uint32 sequence number, uint64 QPC when sent, padding
    kFrameTimesID,      // W->H, after the frame's 4138: uint32 sequence, uint64 QPC before
                        // and after UpdateBitmap
};

// The library's "new picture of this size" message: workerlink::BitmapUpdateMessage.

// Routing header (8) + id (4) + string count (4).
const uint32_t kRequestOverhead = 16;
// Routing header (8) + string count (4): a response has no message id.
const uint32_t kResponseOverhead = 12;
const uint32_t kMinPacket = kRequestOverhead;
// The transport's largest packet (TrelmIPC.h: TRELM_MAX_PACKET).
const uint32_t kMaxPacket = 16u * 1024u * 1024u;
// A pong is always this long on the wire.
const uint32_t kPongPacket = 64;
const uint32_t kPongFixed = 8 + 4 + 4 + 8 + 4;

// Where the frame stamps live: the worker writes them into the first three
// pixels of the rectangle it publishes and the sequence number also into the
// rectangle's last pixel, so that the host can check that all of it arrived.
const int kStampPixels = 3;

// A request whose fields are an id and a string (by reference: the caller
// keeps the payload alive for the send).
class PayloadMessage : public IPCMessage {
public:
    PayloadMessage(uint32_t id, const std::string& payload) : id_(id), payload_(&payload) {}
    bool Write(void* handle) override {
        const unsigned int id = id_;
        WriteSerialize(handle, id);
        return WriteSerialize(handle, *payload_);
    }

private:
    uint32_t id_;
    const std::string* payload_;
};

// An id and up to two 32-bit values.
class ValuesMessage : public IPCMessage {
public:
    explicit ValuesMessage(uint32_t id) : id_(id), count_(0) {}
    ValuesMessage(uint32_t id, uint32_t a) : id_(id), count_(1) { values_[0] = a; }
    ValuesMessage(uint32_t id, uint32_t a, uint32_t b) : id_(id), count_(2) {
        values_[0] = a;
        values_[1] = b;
    }
    bool Write(void* handle) override {
        const unsigned int id = id_;
        bool ok = WriteSerialize(handle, id);
        for (int i = 0; i < count_; ++i) ok = WriteSerialize(handle, values_[i]);
        return ok;
    }

private:
    uint32_t id_;
    int count_;
    unsigned int values_[2] = {};
};

class SinkDoneMessage : public IPCMessage {
public:
    SinkDoneMessage(uint32_t packets, uint64_t bytes) : packets_(packets), bytes_(bytes) {}
    bool Write(void* handle) override {
        const unsigned int id = kSinkDoneID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, packets_);
        return WriteSerialize(handle, bytes_);
    }

private:
    unsigned int packets_;
    unsigned __int64 bytes_;
};

class FrameMessage : public IPCMessage {
public:
    FrameMessage(const RECT& rect, uint32_t sequence, bool wantTimes)
        : rect_(rect), sequence_(sequence), wantTimes_(wantTimes ? 1 : 0) {}
    bool Write(void* handle) override {
        const unsigned int id = kFrameID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, rect_);
        WriteSerialize(handle, sequence_);
        return WriteSerialize(handle, wantTimes_);
    }

private:
    RECT rect_;
    unsigned int sequence_;
    unsigned int wantTimes_;
};

class PongMessage : public IPCMessage {
public:
    PongMessage(uint32_t sequence, uint64_t sentAt, const std::string& padding)
        : sequence_(sequence), sentAt_(sentAt), padding_(&padding) {}
    bool Write(void* handle) override {
        const unsigned int id = kPongID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, sequence_);
        WriteSerialize(handle, sentAt_);
        return WriteSerialize(handle, *padding_);
    }

private:
    unsigned int sequence_;
    unsigned __int64 sentAt_;
    const std::string* padding_;
};

class FrameTimesMessage : public IPCMessage {
public:
    FrameTimesMessage(uint32_t sequence, uint64_t before, uint64_t after)
        : sequence_(sequence), before_(before), after_(after) {}
    bool Write(void* handle) override {
        const unsigned int id = kFrameTimesID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, sequence_);
        WriteSerialize(handle, before_);
        return WriteSerialize(handle, after_);
    }

private:
    unsigned int sequence_;
    unsigned __int64 before_;
    unsigned __int64 after_;
};

}  // namespace pathbench
