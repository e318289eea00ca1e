// What the demo host and the demo worker say to each other, on top of the
// library's own messages. Both sides include this header; everything is built
// from the public serialize family.
#pragma once

#include <stdint.h>

#include <workerlink.h>

#include "DemoScheme.h"

namespace demo {

// Application message ids (the library keeps 4129..4138 for itself).
constexpr uint32_t kFrameInfoID = 0x5001;    // W->H: int32 frame, uint64 QPC at render
constexpr uint32_t kWorkerHelloID = 0x5002;  // W->H: uint32 worker process id, uint32 its
                                             // pointer bits (32 or 64)
constexpr uint32_t kFrameQueryID = 0x5003;   // H->W, synchronous: reply int32 frame
// The library's host-values message (SendHostValues), as the worker sees it:
// panel index, colour scheme, frame interval in milliseconds.
constexpr uint32_t kHostValuesID = 4132;

// Largest picture a worker agrees to render; a bigger Resize is clamped.
constexpr int32_t kMaxPictureSide = 4096;

// A worker message with its id and the fields below it.
class FrameInfoMessage : public IPCMessage {
public:
    FrameInfoMessage(int32_t frame, uint64_t renderedAt) : frame_(frame), renderedAt_(renderedAt) {}
    bool Write(void* handle) override {
        const unsigned int id = kFrameInfoID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, frame_);
        return WriteSerialize(handle, renderedAt_);
    }

private:
    int32_t frame_;
    uint64_t renderedAt_;  // QueryPerformanceCounter, which all processes share
};

class WorkerHelloMessage : public IPCMessage {
public:
    explicit WorkerHelloMessage(uint32_t processID) : processID_(processID) {}
    bool Write(void* handle) override {
        const unsigned int id = kWorkerHelloID;
        WriteSerialize(handle, id);
        WriteSerialize(handle, processID_);
        return WriteSerialize(handle, static_cast<uint32_t>(sizeof(void*) * 8));
    }

private:
    uint32_t processID_;
};

class FrameQueryMessage : public IPCMessage {
public:
    bool Write(void* handle) override {
        const unsigned int id = kFrameQueryID;
        return WriteSerialize(handle, id);
    }
};

}  // namespace demo
