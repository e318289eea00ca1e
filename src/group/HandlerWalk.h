// A group's handlers, taken out of its handlerMap, that a channel calls one by
// one (ascending id) while each call may run application code. A handler that
// unregisters meanwhile (DestroySession, e.g. because the application
// destroyed it from another handler's callback) is forgotten by every walk in
// progress, so that no call reaches a handler that is gone.
//
// The channel takes its lock around Next and Forget; a walk takes it to leave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/Lock.h"
#include "group/ProcessGroup.h"

namespace wl {

class SessionHandler;

class HandlerWalk {
public:
    using HandlerMap = ProcessGroup::HandlerMap;

    // Enters `active`, the channel's list of walks in progress, under
    // `channelLock`, which the caller holds.
    HandlerWalk(Lock& channelLock, std::vector<HandlerWalk*>& active, uint32_t groupID,
                HandlerMap handlers)
        : lock_(channelLock), active_(active), groupID_(groupID), handlers_(std::move(handlers)) {
        active_.push_back(this);
    }
    // Leaves under the lock: a session may end on another thread (Forget)
    // while the walk goes.
    ~HandlerWalk() {
        std::lock_guard<Lock> hold(lock_);
        active_.erase(std::find(active_.begin(), active_.end(), this));
    }

    HandlerWalk(const HandlerWalk&) = delete;
    HandlerWalk& operator=(const HandlerWalk&) = delete;

    // The remaining handler with the lowest id, taken out of the walk; null
    // when none is left.
    SessionHandler* Next() {
        if (handlers_.empty()) return nullptr;
        const HandlerMap::iterator first = handlers_.begin();
        SessionHandler* handler = first->second;
        handlers_.erase(first);
        return handler;
    }

    // Drops handler `id` of `groupID` from every walk in progress.
    static void Forget(const std::vector<HandlerWalk*>& active, uint32_t groupID, uint32_t id) {
        for (HandlerWalk* walk : active)
            if (walk->groupID_ == groupID) walk->handlers_.erase(id);
    }

    // Empties the group's sessions under the channel's lock (`channelLock`),
    // then calls `visit` on each handler that was in it, in id order,
    // outside the lock.
    template <typename Visit>
    static void TakeAll(Lock& channelLock, std::vector<HandlerWalk*>& active, uint32_t groupID,
                        ProcessGroup& group, Visit visit) {
        std::unique_lock<Lock> hold(channelLock);
        HandlerWalk walk(channelLock, active, groupID, group.TakeHandlers());
        hold.unlock();
        for (;;) {
            hold.lock();
            SessionHandler* handler = walk.Next();
            hold.unlock();
            if (handler == nullptr) break;
            visit(handler);
        }
    }

private:
    Lock& lock_;
    std::vector<HandlerWalk*>& active_;
    uint32_t groupID_;
    HandlerMap handlers_;
};

}  // namespace wl
