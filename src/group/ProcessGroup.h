// The record that a channel keeps per worker process group.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "channel/TaskRunner.h"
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
    // IPC name of the channel at the other end. Host: the name that the
    // group's current worker reported (4136), kept until that worker is
    // lost, asked to quit or ended, and empty meanwhile. A name is unique
    // among live processes only: a later process (one whose pid the system
    // handed on, or one that claims the name once it is free) may hold it,
    // and a name kept past its worker would take that process's disconnect,
    // packets and sends for the group's.
    std::string peerName;
    // Host only: the name of the group's last lost worker, which only says
    // that a packet of it came after its loss had been handled.
    std::string lostPeerName;
    // The worker process (host only), with its start-up watch.
    WorkerProcess process;
    std::wstring loadName;
    std::wstring exeName;
    std::wstring appName;
    // Host only: the group's own command-line text, and whether its workers
    // are told the channel id (SetGroupLaunchArguments).
    std::wstring launchArguments;
    bool passChannelID = false;
    ProcessState state = ProcessState::Idle;
    // Host only: losses in a row of workers that did not serve long (the
    // relaunch spacing), when the current worker reported, and whether the
    // group's launch waits for its spaced start (state Launching meanwhile).
    uint32_t quickLosses = 0;
    ULONGLONG readySince = 0;
    bool launchDelayed = false;
    // Host only: the group's delayed tasks on the channel's runner (0: none;
    // an id that has run cancels nothing): asking the idle worker to quit,
    // losing a worker whose end the transport has not told of, and the
    // spaced launch.
    TaskId quitTask = 0;
    TaskId endedTask = 0;
    TaskId launchTask = 0;
};

using GroupMap = std::map<uint32_t, ProcessGroup>;

inline bool IsLiveHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace wl
