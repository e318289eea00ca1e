// The process's IPC instance: its name, its service thread and its channels.
// Created on first use and never destroyed, so that no call races the
// process's shut-down.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>

#include "HandleTable.h"
#include "NameClaim.h"
#include "Names.h"
#include "SrwLock.h"
#include "TrelmIPC.h"

namespace trelm {

class Channel;
class IoService;

class Instance {
public:
    static Instance& Get();

    bool IsActive() const { return active_; }
    bool Startup(const char* name);
    const char* Name() const;
    bool TryCleanup();

    TrelmChannel CreateChannel(uint32_t id);
    bool DestroyChannel(TrelmChannel handle);
    std::shared_ptr<Channel> FindChannel(TrelmChannel handle) const {
        return channels_.Find(handle);
    }

private:
    Instance() = default;
    bool Tick();

    SrwLock lock_;  // start-up, clean-up, channel creation and destruction
    std::atomic<bool> active_{false};
    char name_[kNameBuffer] = {};
    NameClaim claim_;
    IoService* io_ = nullptr;  // started with the first instance, never stopped
    std::map<uint32_t, TrelmChannel> byId_;
    HandleTable<Channel> channels_;
    uint32_t lastNonce_ = 0;  // the nonce of the channel created last
};

}  // namespace trelm
