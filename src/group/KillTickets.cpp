#include "group/KillTickets.h"

#include <utility>

#include "group/WorkerLaunch.h"

namespace wl {

KillTickets::~KillTickets() {
    for (auto& entry : processes_) TerminateProcessHandle(entry.second.Take());
}

uint64_t KillTickets::Add(ScopedHandle process) {
    processes_[++last_] = std::move(process);
    return last_;
}

void KillTickets::Run(uint64_t ticket) {
    const auto it = processes_.find(ticket);
    if (it == processes_.end()) return;
    ScopedHandle process = std::move(it->second);
    processes_.erase(it);
    TerminateProcessHandle(process.Take());
}

std::vector<HANDLE> KillTickets::Handles() const {
    std::vector<HANDLE> handles;
    for (const auto& entry : processes_) handles.push_back(entry.second.Get());
    return handles;
}

}  // namespace wl
