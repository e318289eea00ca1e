// What a raw baseline shares with its child process: one named block of
// shared memory (a control page, then the data area) and four named
// auto-reset events. The host creates them, the child opens them by name.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <string>

#include "common/ScopedHandle.h"

namespace bench {

// The control page. Each word has a cache line of its own and one writer.
struct RawControl {
    std::atomic<uint32_t> forward;  // host -> child: sequence, or the ring's tail
    uint32_t pad0[15];
    std::atomic<uint32_t> backward;  // child -> host: sequence, or the ring's head
    uint32_t pad1[15];
    std::atomic<uint32_t> done;  // the child has taken everything
    uint32_t pad2[15];
    int64_t stamps[2];  // picture: the child's clock before and after its copy
    std::atomic<uint32_t> hostThread;   // message: where the child posts
    std::atomic<uint32_t> childThread;  // message: where the host posts
    uint32_t pad3[10];
};

class RawChannel {
public:
    enum EventIndex { kPing, kPong, kReady, kDone, kEventCount };

    static const uint32_t kDataOffset = 4096;

    RawChannel() = default;
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;

    // Host side: a fresh block of kDataOffset + dataBytes bytes, zeroed.
    bool Create(const std::wstring& name, uint32_t dataBytes);
    // Child side: the block and events that the host made under `name`; the
    // child learns `dataBytes` from its command line, never from the block.
    bool Open(const std::wstring& name, uint32_t dataBytes);

    RawControl* Control() const { return static_cast<RawControl*>(view_.Get()); }
    unsigned char* Data() const { return static_cast<unsigned char*>(view_.Get()) + kDataOffset; }
    uint32_t DataBytes() const { return dataBytes_; }
    HANDLE Event(EventIndex which) const { return events_[which].Get(); }

private:
    bool MakeEvents(const std::wstring& name, bool create);

    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
    wl::ScopedHandle events_[kEventCount];
    uint32_t dataBytes_ = 0;
};

}  // namespace bench
