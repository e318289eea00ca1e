// Which packets the host channel takes, by their checked sender (the IPC
// name and process that the transport vouches for).
//
// Invariants: a packet is taken only from its group's current worker: the
// name that worker reported and, once the launch has reported its process,
// that process. The one exception is the worker's own report (4136 to the
// channel): it must name its sender; while the group holds a live process
// it must come from that process; before that it is taken unless its name
// is already another group's current worker (one process serves one group).
// Nothing here changes a group.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "group/ProcessGroup.h"

namespace wl {

// Whether `pid`, speaking as `name`, is the group's current worker.
bool IsCurrentWorker(const ProcessGroup& group, const std::string& name, DWORD pid);

// The check on the packet's bytes (routing header included) and its sender.
bool HostAcceptsPacket(const GroupMap& groups, uint32_t groupID, uint32_t destID, const void* data,
                       uint32_t size, const std::string& sender, DWORD senderPid);

}  // namespace wl
