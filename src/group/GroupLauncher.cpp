#include "group/GroupLauncher.h"

#include <algorithm>
#include <utility>

#include "common/DebugLog.h"
#include "group/LaunchSettings.h"
#include "serialize/MessageIds.h"

namespace wl {
namespace {

// Numbers the launches of the process in the log lines.
std::atomic<uint32_t> launchTickets{0};

}  // namespace

GroupLauncher::GroupLauncher(LaunchReports& reports, Queue queue)
    : reports_(reports), queue_(std::move(queue)) {}

uint32_t GroupLauncher::Delay(const ProcessGroup& group) const {
    const uint32_t spacing = spacing_.load();
    if (spacing == 0 || group.QuickLosses() < 2) return 0;
    const uint32_t steps = std::min<uint32_t>(group.QuickLosses() - 2, 3);
    const uint64_t delay = uint64_t(spacing) << steps;
    return delay > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(delay);
}

void GroupLauncher::Launch(uint32_t groupID, ProcessGroup& group, const Origin& origin, Task due) {
    const uint32_t delay = Delay(group);
    if (delay == 0) {
        Submit(groupID, group, origin);
        return;
    }
    DebugLog("%s. groupID is %d; losses in a row %u; launch in %u ms",
             "IPCChannelClient::QueueLaunch()  the worker keeps failing: relaunch spaced",
             static_cast<int>(groupID), group.QuickLosses(), delay);
    group.DelayLaunch(origin.runner.get(), std::move(due), delay);
}

void GroupLauncher::Submit(uint32_t groupID, ProcessGroup& group, const Origin& origin) {
    std::unique_ptr<LaunchRecord> record(new LaunchRecord());
    record->groupID = groupID;
    record->sid = static_cast<uint32_t>(kChannelDestID);
    record->exePath = WorkerExePath(group.ExeName());
    record->loadName = group.LoadName();
    record->appName = group.AppName();
    const LaunchSettings* settings = LaunchSettings::Current();
    if (settings != nullptr) record->appConfig = settings->GetServerAppConfig();
    record->groupArguments = group.LaunchArguments();
    if (group.PassChannelID()) record->channelID = static_cast<int32_t>(origin.channelID);
    record->hostName = origin.hostName;
    record->runner = origin.runner;
    record->reports = &reports_;
    record->ticket = ++launchTickets;
    group.LaunchQueued();
    DebugLog("%s. groupID is %d; ticket is %u", "IPCChannelClient::QueueLaunch()",
             static_cast<int>(groupID), record->ticket);
    if (queue_(record.get())) {
        record.release();
        return;
    }
    // Refused by the pool: report it as a failed launch, so that the next
    // CreateSession tries again instead of the group waiting for ever.
    const DWORD error = GetLastError();
    reports_.OnCreateProcessFailed(groupID, error != 0 ? error : ERROR_NOT_ENOUGH_QUOTA);
}

std::wstring GroupLauncher::WorkerExePath(const std::wstring& exeName) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    const size_t slash = folder.rfind(L'\\');
    folder.erase(slash == std::wstring::npos ? 0 : slash + 1);
    return folder + exeName;
}

}  // namespace wl
