// The record that a channel keeps per worker process group.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "group/WorkerProcess.h"

namespace wl {

class SessionHandler;

enum class ProcessState : int32_t {
    Idle = 1,       // no worker being started or known to run
    Launching = 2,  // launch queued, not reported back yet
    Created = 3,    // process created, its channel not up yet
    Ready = 4,      // the worker's channel reported itself up
};

struct ProcessGroup {
    // Sessions of the group by their own id. Not owned.
    std::map<uint32_t, SessionHandler*> handlerMap;
    // IPC name of the channel at the other end; never cleared once set.
    std::string peerName;
    // The worker process (host only), with its start-up watch.
    WorkerProcess process;
    std::wstring loadName;
    std::wstring exeName;
    std::wstring appName;
    ProcessState state = ProcessState::Idle;
    // The worker named by peerName was asked to quit (host only): its coming
    // disconnect is expected and must not end the group's next worker or
    // tell the sessions that wait for it. Cleared when a worker reports.
    bool peerRetired = false;
};

using GroupMap = std::map<uint32_t, ProcessGroup>;

inline bool IsLiveHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace wl
