#include "group/HandshakeWatch.h"

namespace wl {

void HandshakeWatch::Restart(TaskRunner* runner, uint32_t groupID, uint32_t id, uint32_t timeoutMs,
                             Task overdue) {
    Cancel(runner, groupID, id);
    if (runner == nullptr) return;
    const TaskId task = runner->PostDelayedTask(std::move(overdue), timeoutMs);
    if (task != 0) tasks_[std::make_pair(groupID, id)] = task;
}

void HandshakeWatch::Cancel(TaskRunner* runner, uint32_t groupID, uint32_t id) {
    const auto it = tasks_.find(std::make_pair(groupID, id));
    if (it == tasks_.end()) return;
    if (runner != nullptr) runner->CancelTask(it->second);
    tasks_.erase(it);
}

}  // namespace wl
