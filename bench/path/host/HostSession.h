// One host-side session of the benchmark: a ClientStub, its callbacks, and
// what they have observed. Everything except Send and SendSync runs on the
// thread that owns the host channel (the callbacks arrive there).
#pragma once

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <string>

#include <workerlink.h>

#include "StubAdapters.h"

namespace pathbench {

// What the worker process of a group reports for a one-way batch; shared by
// the group's sessions, since any of them may carry the batch's last packet.
struct GroupCounters {
    // Set last, after the two counts (OnSessionMessage may run on the
    // listener thread).
    std::atomic<bool> sinkDone{false};
    uint32_t sinkPackets = 0;
    uint64_t sinkBytes = 0;

    void Reset() {
        sinkDone = false;
        sinkPackets = 0;
        sinkBytes = 0;
    }
};

class HostSession : private wlapp::ClientStubAdapter {
public:
    // `workerExe`: the group's worker, relative to the host's folder.
    HostSession(unsigned int channelID, uint32_t groupID, GroupCounters* counters,
                const std::wstring& workerExe);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Creates the stub (which launches or joins the group's worker) and
    // queues a ready request that the worker answers once the handshake is
    // done.
    bool Start();
    bool Ready() const { return workerPid_ != 0; }
    DWORD WorkerPid() const { return workerPid_; }
    // The worker was lost (the library reported a disconnect).
    bool Lost() const { return lost_; }

    bool Send(IPCMessage& message);
    bool SendSync(IPCMessage& message, void* reply, uint32_t waitMs);
    bool Resize(int32_t width, int32_t height);

    // One-way packets received from the worker (kFloodDataID); `expected`
    // of them end the batch.
    void ResetFlood(uint32_t expected) {
        floodPackets_ = 0;
        floodExpected_ = expected;
    }
    uint32_t FloodPackets() const { return floodPackets_; }

    // The next picture to expect: OnInvalidate checks its stamps in the
    // memory bitmap and records the latency from the worker's stamp.
    void ExpectFrame(uint32_t sequence, const RECT& rect);
    uint32_t FrameSeen() const { return frameSeen_; }
    double FrameLatencyUs() const { return frameLatencyUs_; }
    // Pictures whose stamps did not match what was expected.
    uint32_t BadFrames() const { return badFrames_; }
    // Where the last picture's time went, once the worker's times for it
    // have arrived: UpdateBitmap in the worker, its 4138 on the way to the
    // stub's OnBitmapSize, and the stub's read up to OnInvalidate.
    uint32_t FrameTimesSeen() const { return frameTimesSeen_; }
    double UpdateUs() const { return updateUs_; }
    double AnnounceUs() const { return announceUs_; }
    double ReadUs() const { return readUs_; }

    // Read after PongSeen, which is written last.
    uint32_t PongSeen() const { return pongSeen_; }
    int64_t PongSentAt() const { return pongSentAt_; }
    int64_t PongReceivedAt() const { return pongReceivedAt_; }

private:
    void OnReconnected() override { lost_ = true; }
    void OnDisconnected() override { lost_ = true; }
    void OnInvalidate(const RECT* rect) override;
    bool OnSessionMessage(uint32_t messageID, void* stream) override;
    void OnBitmapSize(const SIZE* size) override;
    // Off the pump's thread (the listener delivery), what the pump waits
    // for wakes it.
    void WakePump();

    const std::wstring workerExe_;

    const unsigned int channelID_;
    const uint32_t groupID_;
    GroupCounters* const counters_;
    ClientStubFuncs* funcs_ = nullptr;

    // Written by OnSessionMessage, which may run on the listener thread;
    // read by the pump.
    std::atomic<DWORD> workerPid_{0};
    bool lost_ = false;
    std::string payload_;  // reused: what the last packet carried
    std::atomic<uint32_t> floodPackets_{0};
    uint32_t floodExpected_ = 0;
    const DWORD pumpThread_;

    uint32_t frameExpected_ = 0;
    RECT frameRect_ = {};
    uint32_t frameSeen_ = 0;
    double frameLatencyUs_ = 0;
    uint32_t badFrames_ = 0;
    int64_t bitmapSizeAt_ = 0;
    int64_t invalidateAt_ = 0;
    uint32_t frameTimesSeen_ = 0;
    double updateUs_ = 0;
    double announceUs_ = 0;
    double readUs_ = 0;

    std::atomic<uint32_t> pongSeen_{0};
    std::atomic<int64_t> pongSentAt_{0};
    std::atomic<int64_t> pongReceivedAt_{0};
};

}  // namespace pathbench
