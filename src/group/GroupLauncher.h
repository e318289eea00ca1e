// The launches of a host channel's workers: when a group's next launch
// starts (at once, or spaced after quick losses), what it is made of (its
// record, copied from the group and the channel), and handing it to the pool.
//
// Invariants: a launch starts here only for an Idle group, or as a group's
// due spaced launch, and leaves the group Launching; each launch reports
// once (LaunchReports), which moves the group on. A launch that the pool
// refuses is reported as failed before Launch or Submit returns, so that no
// group waits for ever. Window thread, except SetSpacing (any thread).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel/TaskRunner.h"
#include "group/ProcessGroup.h"
#include "group/WorkerLaunch.h"
#include "workerlink/channel.h"

namespace wl {

class GroupLauncher {
public:
    // Hands a record to the thread pool: false when refused, the record then
    // still the caller's.
    using Queue = std::function<bool(LaunchRecord*)>;
    // The channel that launches: its id, its IPC name (the workers' host)
    // and its runner (where the reports go).
    struct Origin {
        uint16_t channelID;
        std::string hostName;
        std::shared_ptr<TaskRunner> runner;
    };

    // `reports` hears every launch's outcome; it outlives the launcher.
    GroupLauncher(LaunchReports& reports, Queue queue);

    // The spacing of relaunches after quick losses (SetRelaunchSpacing); 0
    // relaunches at once. Any thread.
    void SetSpacing(uint32_t spacing) { spacing_ = spacing; }
    // The delay before the group's next launch: 0 for the first loss in a
    // row, then spacing, 2, 4 and 8 times it.
    uint32_t Delay(const ProcessGroup& group) const;

    // Starts the launch of the Idle group: at once, or after Delay(group)
    // through the group's spaced launch, whose task is `due` (it calls
    // Submit once the group's TakeDueLaunch agrees).
    void Launch(uint32_t groupID, ProcessGroup& group, const Origin& origin, Task due);
    // Hands the group's launch to the pool now; the group is Launching.
    void Submit(uint32_t groupID, ProcessGroup& group, const Origin& origin);

    // The host executable's folder followed by `exeName`.
    static std::wstring WorkerExePath(const std::wstring& exeName);

private:
    LaunchReports& reports_;
    Queue queue_;
    std::atomic<uint32_t> spacing_{WL_DEFAULT_RELAUNCH_SPACING};
};

}  // namespace wl
