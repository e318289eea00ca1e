// The benchmark's host channel and its sessions, by group. Lives on the
// thread that runs the message loop; destroying it ends the sessions and
// the channel (which ends the workers).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostSession.h"

namespace pathbench {

class HostChannel {
public:
    static const unsigned int kChannelID = 0;  // the worker uses the same id

    HostChannel() = default;
    ~HostChannel();
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    // With `listener`, host and workers deliver on their listener threads.
    bool Open(bool listener, std::string* error);
    // The worker of this host's width, beside it.
    static const wchar_t kWorkerExe[];

    // A new session in the group (launching the group's worker, `workerExe`
    // relative to the host's folder, if needed); null on failure.
    HostSession* AddSession(uint32_t groupID, std::string* error,
                            const std::wstring& workerExe = kWorkerExe);
    // Runs the message loop until every session has its worker's answer.
    bool WaitReady(const std::vector<HostSession*>& sessions, std::string* error);
    std::vector<HostSession*> Group(uint32_t groupID) const;
    GroupCounters* Counters(uint32_t groupID);

private:
    bool open_ = false;
    std::map<uint32_t, std::unique_ptr<GroupCounters>> counters_;
    std::vector<std::unique_ptr<HostSession>> sessions_;
    std::vector<uint32_t> groups_;  // of each session
};

}  // namespace pathbench
