// The host channel's handshake watches: for each registered host handler
// that is not initialized, a delayed task that tells it when its handshake
// is overdue.
//
// Invariants: at most one pending task per (group, id): a restart cancels the
// one before, so a task that runs is its handler's current watch; the watch
// is forgotten as its task runs. The tasks are the channel's (its runner
// destroys them unrun when it closes). Window thread only.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "channel/TaskRunner.h"

namespace wl {

class HandshakeWatch {
public:
    // Cancels the handler's watch, if any, and posts `overdue` to run after
    // `timeoutMs` through `runner` as its new one.
    void Restart(TaskRunner* runner, uint32_t groupID, uint32_t id, uint32_t timeoutMs,
                 Task overdue);
    // Cancels the handler's watch, if any.
    void Cancel(TaskRunner* runner, uint32_t groupID, uint32_t id);
    // From the handler's task as it runs: it is no longer pending.
    void Ran(uint32_t groupID, uint32_t id) { tasks_.erase(std::make_pair(groupID, id)); }

private:
    std::map<std::pair<uint32_t, uint32_t>, TaskId> tasks_;
};

}  // namespace wl
