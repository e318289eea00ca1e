// What the demo host and the demo worker say to each other, on top of the
// library's own messages. Both sides include this header.
#pragma once

#include <stdint.h>

#include <workerlink.h>

#include "DemoScheme.h"

namespace demo {

// On a worker's command line: take the session messages on the listener.
const wchar_t kListenerArgument[] = L"delivery=listener";


// The application's messages (the library keeps 4129..4138 for itself), each
// declared once: both sides write and read it through workerlink/typed.h.

// W->H, with every frame: its number and when it was rendered.
struct FrameInfo {
    static constexpr uint32_t kID = 0x5001;
    int32_t frame = 0;
    uint64_t renderedAt = 0;  // QueryPerformanceCounter, which all processes share
    WL_MESSAGE_FIELDS(frame, renderedAt)
};

// W->H, first thing in a session: lets the host's kill key find the process.
struct WorkerHello {
    static constexpr uint32_t kID = 0x5002;
    uint32_t processID = 0;
    uint32_t pointerBits = 0;  // 32 or 64
    WL_MESSAGE_FIELDS(processID, pointerBits)
};

// H->W, synchronous: the worker answers with a FrameReply.
struct FrameQuery {
    static constexpr uint32_t kID = 0x5003;
};
struct FrameReply {
    int32_t frame = 0;
    WL_MESSAGE_FIELDS(frame)
};

// The library's host-values message (SendHostValues) as the worker reads it
// (workerlink::HostValues): a is the panel index, b the colour scheme, c the
// frame interval in milliseconds.

// Largest picture a worker agrees to render; a bigger Resize is clamped.
constexpr int32_t kMaxPictureSide = 4096;

}  // namespace demo
