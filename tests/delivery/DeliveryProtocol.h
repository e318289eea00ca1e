// What the delivery test host and its worker exchange. The worker reads
// "listener=1" (the listener-thread delivery) and its channel id from its
// command line (SetGroupLaunchArguments with WL_LAUNCH_CHANNEL_ID).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "workerlink/messages.h"
#include "workerlink/serialize.h"

namespace delivery {

constexpr wchar_t kWorkerExe[] = L"delivery_worker.exe";
// The worker exits by itself after this long, whatever happens.
constexpr unsigned long kWorkerLifetimeMs = 120000;

enum : int32_t {
    // Host to worker.
    kWhere = 6101,  // synchronous; answer: int32 on the worker's main thread, int32 mode set
    kSeq = 6102,    // int32 sender, int32 seq: counted per session and sender
    kTally = 6103,  // synchronous; answer: int32 kSeq taken, int32 out of order, int32 on main
    kBurst = 6104,  // int32 n, int32 every: n kBack, a 4138 after every `every` of them
    kAsk = 6105,    // int32 x: the worker asks the host kDouble(x) synchronously
    kPoke = 6106,   // answered with kPoked
    kCloseMe = 6107,   // the worker's session closes itself from inside the callback
    kReleases = 6108,  // synchronous; answer: int32 Release calls, int32 of them on main
    // Worker to host.
    kHello = 6200,   // from the factory, queued before the handshake
    kBack = 6201,    // int32 seq
    kDouble = 6202,  // synchronous, int32 x; the answer holds 2x
    kDoubled = 6203,  // int32 answer, int32 whether the request succeeded
    kPoked = 6204,
};

class IntsMessage : public IPCMessage {
public:
    IntsMessage(int32_t id, std::initializer_list<int32_t> values) : id_(id), values_(values) {}
    bool Write(void* handle) override {
        bool ok = WriteSerialize(handle, id_);
        for (int32_t v : values_) ok = WriteSerialize(handle, v) && ok;
        return ok;
    }

private:
    int32_t id_;
    std::vector<int32_t> values_;
};

}  // namespace delivery
