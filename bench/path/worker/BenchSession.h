// One session of the benchmark worker: answers the host's requests as fast
// as the public interface allows, and publishes stamped pictures.
#pragma once

#include <stdint.h>

#include <string>

#include <workerlink.h>
#include <Vaskel32.h>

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

class BenchSession {
public:
    // `funcs` is the stub's table, valid until Release.
    BenchSession(ServerStubFuncs* funcs, WorkerProcess* process);
    ~BenchSession();
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;

    ServerSessionCallbacks* Callbacks() { return &callbacks_; }
    // Ends the session from this side; this object is deleted through Release.
    void Close();

private:
    static void WL_CALL ReleaseThunk(void* context);
    static bool WL_CALL OnSessionMessageThunk(void* context, uint32_t messageID, void* stream);
    static bool WL_CALL OnResizeThunk(void* context, int32_t width, int32_t height);

    bool OnSessionMessage(uint32_t messageID, void* stream);
    bool OnResize(int32_t width, int32_t height);
    bool Send(IPCMessage& message);
    bool OnEcho(void* stream);
    bool OnSinkData(void* stream);
    bool OnFlood(void* stream);
    bool OnFrame(void* stream);
    bool OnPingBack(void* stream);

    ServerStubFuncs* funcs_;
    WorkerProcess* process_;
    ServerSessionCallbacks callbacks_;
    std::string payload_;   // reused: what the last request carried
    std::string outgoing_;  // reused: what the worker sends
    void* responseBody_ = nullptr;
    uint32_t responseChars_ = 0;
    VaskelBitmap bitmap_ = 0;
    SIZE bitmapSize_ = {};
};

}  // namespace pathbench
