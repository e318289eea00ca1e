/*
 * Ties one IPC name to a set of channels that callers know only by handle. Startup must succeed
 * before CreateChannel can, and TryCleanup succeeds only when no channel is registered. A channel
 * is entered twice, in channels_ for lookups by handle and in byId_ so that an id has one channel
 * at a time. The service thread reaches the channels through Tick, which does not take lock_
 * itself.
 */
#include "Instance.h"

#include <cstring>
#include <mutex>

#include "Channel.h"
#include "Entropy.h"
#include "IoService.h"

namespace trelm {
namespace {

// Nonces tried for one channel: a draw whose wake-event names exist already
// (taken by another process) is dropped for a fresh one.
const int kNonceAttempts = 8;

}  // namespace

Instance& Instance::Get() {
    static Instance* instance = new Instance();
    return *instance;
}

bool Instance::Startup(const char* name) {
    if (!IsValidIpcName(name)) return false;
    std::lock_guard<SrwLock> guard(lock_);
    if (active_) return false;
    // The service outlives TryCleanup, so a later Startup finds it running. A failed Start leaves
    // io_ null, and the next Startup tries again.
    if (io_ == nullptr) {
        std::unique_ptr<IoService> io(new IoService());
        if (!io->Start([this] { return Tick(); })) return false;
        io_ = io.release();
    }
    if (!claim_.Take(name)) return false;
    memcpy(name_, name, strlen(name) + 1);
    active_ = true;
    return true;
}

const char* Instance::Name() const { return active_ ? name_ : ""; }

bool Instance::TryCleanup() {
    std::lock_guard<SrwLock> guard(lock_);
    if (!active_ || !byId_.empty()) return false;
    active_ = false;
    claim_.Release();
    return true;
}

TrelmChannel Instance::CreateChannel(uint32_t id) {
    std::lock_guard<SrwLock> guard(lock_);
    if (!active_ || byId_.count(id) != 0) return 0;
    std::shared_ptr<Channel> channel;
    for (int attempt = 0; attempt < kNonceAttempts && channel == nullptr; ++attempt) {
        uint32_t nonce = RandomNumber();
        // Peers tell incarnations apart by nonce, so a channel made again under the same nonce
        // would pass for the old one. The initial 0 matches no draw.
        if (nonce == lastNonce_) continue;
        channel = std::make_shared<Channel>(*io_, name_, id, nonce);
        if (!channel->CreateWakeEvents()) channel.reset();
        else lastNonce_ = nonce;
    }
    if (channel == nullptr) return 0;
    if (!channel->Open()) {
        channel->Close();
        return 0;
    }
    // From here on FindChannel and Tick can reach the channel, so it is added only once open.
    const TrelmChannel handle = channels_.Add(channel);
    if (handle == 0) {
        channel->Close();
        return 0;
    }
    byId_[id] = handle;
    return handle;
}

bool Instance::DestroyChannel(TrelmChannel handle) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<SrwLock> guard(lock_);
        channel = channels_.Remove(handle);
        if (channel == nullptr) return false;
        for (auto it = byId_.begin(); it != byId_.end(); ++it) {
            if (it->second == handle) {
                byId_.erase(it);
                break;
            }
        }
    }
    // Closed after lock_ is released, so that other calls on the instance need not wait for it.
    channel->Close();
    return true;
}

bool Instance::Tick() {
    bool more = false;
    channels_.ForEach([&more](const std::shared_ptr<Channel>& channel) {
        if (channel->Tick()) more = true;
    });
    return more;
}

}  // namespace trelm
