// One session of the benchmark worker: answers the host's requests as fast
// as the public interface allows, and publishes stamped pictures.
#pragma once

#include <stdint.h>

#include <string>

#include <workerlink.h>
#include <Vaskel32.h>

#include "StubAdapters.h"

namespace pathbench {

class BenchSession;

// What the sessions of one worker process share: the one-way sink counts
// packets across all of them, so that the host may spread a batch over
// several sessions of the group.
class WorkerProcess {
public:
    virtual void OnSessionReleased(BenchSession* session) = 0;

    void ResetSink(uint32_t expected) {
        sinkExpected_ = expected;
        sinkPackets_ = 0;
        sinkBytes_ = 0;
    }
    // Counts one packet; true when it completes the batch.
    bool CountSink(uint32_t packetBytes) {
        ++sinkPackets_;
        sinkBytes_ += packetBytes;
        return sinkPackets_ == sinkExpected_;
    }
    uint32_t SinkPackets() const { return sinkPackets_; }
    uint64_t SinkBytes() const { return sinkBytes_; }

protected:
    ~WorkerProcess() = default;

private:
    uint32_t sinkExpected_ = 0;
    uint32_t sinkPackets_ = 0;
    uint64_t sinkBytes_ = 0;
};

class BenchSession : public wlapp::ServerSessionAdapter {
public:
    // `funcs` is the stub's table, valid until Release.
    BenchSession(ServerStubFuncs* funcs, WorkerProcess* process);
    ~BenchSession() override;

    // Ends the session from this side; this object is deleted through Release.
    void Close();

private:
    void OnRelease() override;
    bool OnSessionMessage(uint32_t messageID, void* stream) override;
    bool OnResize(int32_t width, int32_t height) override;
    bool Send(IPCMessage& message);
    bool OnEcho(void* stream);
    bool OnSinkData(void* stream);
    bool OnFlood(void* stream);
    bool OnFrame(void* stream);
    bool OnPingBack(void* stream);

    WorkerProcess* process_;
    std::string payload_;   // reused: what the last request carried
    std::string outgoing_;  // reused: what the worker sends
    void* responseBody_ = nullptr;
    uint32_t responseChars_ = 0;
    VaskelBitmap bitmap_ = 0;
    SIZE bitmapSize_ = {};
};

}  // namespace pathbench
