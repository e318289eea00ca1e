// The host channel's workers that were asked to quit and are terminated at
// their kill delay if they still run.
//
// Invariants: each process is terminated once, by Run (its delay's task) or
// by the destructor (the channel goes); a ticket is never reused, so a task
// whose ticket has gone does nothing. Window thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <vector>

#include "common/ScopedHandle.h"

namespace wl {

class KillTickets {
public:
    KillTickets() = default;
    // Terminates every process still waiting.
    ~KillTickets();

    // Takes `process`; its ticket (never 0, never reused).
    uint64_t Add(ScopedHandle process);
    // Terminates and closes the ticket's process; nothing for a ticket that
    // has gone.
    void Run(uint64_t ticket);
    // The handles waiting (owned here), for a wait on their end.
    std::vector<HANDLE> Handles() const;
    size_t Count() const { return processes_.size(); }

private:
    std::map<uint64_t, ScopedHandle> processes_;
    uint64_t last_ = 0;

    KillTickets(const KillTickets&) = delete;
    KillTickets& operator=(const KillTickets&) = delete;
};

}  // namespace wl
