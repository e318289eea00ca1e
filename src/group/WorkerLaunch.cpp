#include "group/WorkerLaunch.h"

#include <cwchar>
#include <memory>
#include <vector>

#include "common/DebugLog.h"
#include "common/ScopedHandle.h"

namespace wl {
namespace {

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], units);
    return wide;
}

// Formats into `buffer`, which holds kMaxWorkerCommandLine characters and a
// terminating zero and is zero-filled, so a cut line still ends in a zero.
void FormatWorkerCommandLine(wchar_t* buffer, const std::wstring& exePath,
                             const std::wstring& loadName, const std::wstring& appName,
                             const std::wstring& appConfig, const std::wstring& groupArguments,
                             const std::wstring& hostName, int32_t sid, int32_t groupID,
                             int32_t channelID) {
    std::wstring config = appConfig;
    if (!groupArguments.empty()) config += (config.empty() ? L"" : L" ") + groupArguments;
    wchar_t tail[32] = {};
    if (channelID >= 0) _snwprintf(tail, 31, L" channelid=%d", static_cast<int>(channelID));
    // The CRT's _snwprintf: %s takes a wide string, and a line longer than
    // the limit fills the buffer without a terminator of its own.
    if (!loadName.empty())
        _snwprintf(buffer, kMaxWorkerCommandLine,
                   L"\"%s\" /load %s app=\"%s\" %s destipc=\"%s\" sid=%d groupid=%d%s",
                   exePath.c_str(), loadName.c_str(), appName.c_str(), config.c_str(),
                   hostName.c_str(), static_cast<int>(sid), static_cast<int>(groupID), tail);
    else
        _snwprintf(buffer, kMaxWorkerCommandLine,
                   L"\"%s\" app=\"%s\" %s destipc=\"%s\" sid=%d groupid=%d%s", exePath.c_str(),
                   appName.c_str(), config.c_str(), hostName.c_str(), static_cast<int>(sid),
                   static_cast<int>(groupID), tail);
}

// Whether a failed CreateProcessW is worth trying again (see RunLaunch).
bool IsPassingLaunchError(DWORD error) {
    switch (error) {
    case ERROR_INTERNAL_ERROR:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::wstring BuildWorkerCommandLine(const std::wstring& exePath, const std::wstring& loadName,
                                    const std::wstring& appName, const std::wstring& appConfig,
                                    const std::wstring& hostName, int32_t sid, int32_t groupID) {
    return BuildWorkerCommandLine(exePath, loadName, appName, appConfig, std::wstring(), hostName,
                                  sid, groupID, -1);
}

std::wstring BuildWorkerCommandLine(const std::wstring& exePath, const std::wstring& loadName,
                                    const std::wstring& appName, const std::wstring& appConfig,
                                    const std::wstring& groupArguments,
                                    const std::wstring& hostName, int32_t sid, int32_t groupID,
                                    int32_t channelID) {
    std::vector<wchar_t> buffer(kMaxWorkerCommandLine + 1, L'\0');
    FormatWorkerCommandLine(buffer.data(), exePath, loadName, appName, appConfig, groupArguments,
                            hostName, sid, groupID, channelID);
    return std::wstring(buffer.data());
}

HANDLE LaunchWorkerProcess(uint32_t groupID, uint32_t sid, const std::wstring& exePath,
                           const std::wstring& loadName, const std::wstring& appName,
                           const std::wstring& appConfig, const std::string& hostName) {
    LaunchRecord record;
    record.groupID = groupID;
    record.sid = sid;
    record.exePath = exePath;
    record.loadName = loadName;
    record.appName = appName;
    record.appConfig = appConfig;
    record.hostName = hostName;
    return LaunchWorkerProcess(record);
}

HANDLE LaunchWorkerProcess(const LaunchRecord& record) {
    std::vector<wchar_t> commandLine(kMaxWorkerCommandLine + 1, L'\0');
    FormatWorkerCommandLine(commandLine.data(), record.exePath, record.loadName, record.appName,
                            record.appConfig, record.groupArguments, AnsiToWide(record.hostName),
                            static_cast<int32_t>(record.sid), static_cast<int32_t>(record.groupID),
                            record.channelID);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return nullptr;
    ScopedHandle thread(info.hThread);
    return info.hProcess;
}

void RunLaunch(LaunchRecord* argument, CreateWorkerFn create) {
    std::unique_ptr<LaunchRecord> record(argument);
    if (!record) return;
    static const DWORD kRetryDelaysMs[] = {100, 400, 1600};
    ScopedWorker process;
    DWORD error = 0;
    for (size_t attempt = 0;; ++attempt) {
        // Queued behind other launches on a busy machine, or waiting to try
        // again, this one may go on after its channel has gone: the worker
        // would only be made to be ended.
        if (!record->runner || !record->runner->IsOpen()) {
            DebugLog("%s. groupID is %d; ticket is %u", "LaunchWorkItem()  the channel has gone",
                     static_cast<int>(record->groupID), record->ticket);
            return;
        }
        process.Reset(create(*record));
        if (process) break;
        error = GetLastError();
        if (error == 0) error = ERROR_GEN_FAILURE;
        if (attempt == sizeof kRetryDelaysMs / sizeof kRetryDelaysMs[0] ||
            !IsPassingLaunchError(error))
            break;
        DebugLog("%s. groupID is %d; ticket is %u; error is %u; next try in %u ms",
                 "LaunchWorkItem()  the worker could not be started yet",
                 static_cast<int>(record->groupID), record->ticket, static_cast<unsigned>(error),
                 static_cast<unsigned>(kRetryDelaysMs[attempt]));
        Sleep(kRetryDelaysMs[attempt]);
    }
    LaunchReports* reports = record->reports;
    const uint32_t groupID = record->groupID;
    const uint32_t ticket = record->ticket;
    if (!process) {
        if (record->runner->PostTask(
                [reports, groupID, error] { reports->OnCreateProcessFailed(groupID, error); }) == 0)
            DebugLog("%s. groupID is %d; ticket is %u", "LaunchWorkItem()  the channel has gone",
                     static_cast<int>(groupID), ticket);
        return;
    }
    // The task owns the process until the channel takes it: a channel that
    // is gone, or goes before the task runs, must not leave the worker
    // running with nobody holding its handle.
    if (record->runner->PostTask([reports, groupID, worker = std::move(process)]() mutable {
            reports->OnCreateProcessFinished(groupID, ScopedHandle(worker.Take()));
        }) == 0)
        DebugLog("%s. groupID is %d; ticket is %u",
                 "LaunchWorkItem()  the channel did not take the worker", static_cast<int>(groupID),
                 ticket);
}

DWORD WINAPI LaunchWorkItem(void* argument) {
    RunLaunch(static_cast<LaunchRecord*>(argument),
              [](const LaunchRecord& record) { return LaunchWorkerProcess(record); });
    return 0;
}

bool TerminateProcessHandle(HANDLE process) {
    if (process == nullptr || process == INVALID_HANDLE_VALUE) return false;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process, 0);
    CloseHandle(process);
    return ended;
}

}  // namespace wl
