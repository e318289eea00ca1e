// Starting and ending worker processes for the host channel's groups.
//
// A launch runs on the system thread pool so that process creation never
// blocks the channel's thread: LaunchWorkItem builds the command line, creates
// the process hidden and posts the outcome to the channel's task runner, as
// a task that owns the process until the channel takes it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/TaskRunner.h"
#include "common/ScopedHandle.h"

namespace wl {

// Terminates the process (exit code 0) unless it has already ended, then
// closes the handle. True when the process had ended by itself; false, doing
// nothing, for 0 or INVALID_HANDLE_VALUE.
bool TerminateProcessHandle(HANDLE process);

// A worker process that ends with its owner: terminated (unless it has
// ended) and closed. A launch's report owns its process this way, so that a
// report destroyed unrun with its channel leaves no worker behind.
struct WorkerHandleTraits : KernelHandleTraits {
    static void Close(HANDLE h) { TerminateProcessHandle(h); }
};
using ScopedWorker = ScopedGeneric<WorkerHandleTraits>;

// Where a launch reports, on the window thread of the channel whose runner
// it posts to: once, one or the other.
class LaunchReports {
public:
    // The launch created the process; `process` is the channel's now.
    virtual void OnCreateProcessFinished(uint32_t groupID, ScopedHandle process) = 0;
    // It failed with the Win32 error `error`.
    virtual void OnCreateProcessFailed(uint32_t groupID, DWORD error) = 0;

protected:
    ~LaunchReports() = default;
};

// Longest worker command line in characters; a longer one is cut.
constexpr size_t kMaxWorkerCommandLine = 1559;

// Everything a launch needs, copied on the channel's thread before queuing.
// Owned by LaunchWorkItem once queued.
struct LaunchRecord {
    uint32_t groupID = 0;
    uint32_t sid = 0;          // "sid=": the channel destination id
    std::wstring exePath;      // full path of the worker executable
    std::wstring loadName;     // "/load" module; empty selects the short form
    std::wstring appName;      // "app="
    std::wstring appConfig;    // placed bare, as items of their own
    std::wstring groupArguments;  // the group's own, bare after appConfig
    int32_t channelID = -1;       // " channelid=" at the end; none below 0
    std::string hostName;      // the host channel's IPC name (ANSI)
    // Where the outcome goes: a task posted to `runner` calls `reports`.
    // The launch is wanted while the runner is open.
    std::shared_ptr<TaskRunner> runner;
    LaunchReports* reports = nullptr;
    uint32_t ticket = 0;  // the launch's number in the log lines
};

// The worker command line, byte for byte as the worker parses it:
//   "<exePath>" /load <loadName> app="<appName>" <appConfig> destipc="<host>" sid=<sid> groupid=<groupID>
// without "/load <loadName>" when loadName is empty. Cut to
// kMaxWorkerCommandLine characters.
std::wstring BuildWorkerCommandLine(const std::wstring& exePath, const std::wstring& loadName,
                                    const std::wstring& appName, const std::wstring& appConfig,
                                    const std::wstring& hostName, int32_t sid, int32_t groupID);
// The same with what a group may add: its own text, placed after appConfig
// (with a blank between them when both are there), and, for a channelID of
// 0 or more, " channelid=<channelID>" at the end. Without either, byte for
// byte the line above.
std::wstring BuildWorkerCommandLine(const std::wstring& exePath, const std::wstring& loadName,
                                    const std::wstring& appName, const std::wstring& appConfig,
                                    const std::wstring& groupArguments,
                                    const std::wstring& hostName, int32_t sid, int32_t groupID,
                                    int32_t channelID);

// The thread-pool callback (run through LaunchPool); `record` is a
// LaunchRecord, released here. Always 0.
DWORD WINAPI LaunchWorkItem(void* record);

// How a launch creates its worker: the process handle, or 0 with the last
// error set. LaunchWorkItem uses LaunchWorkerProcess; tests put a failing
// one in its place.
using CreateWorkerFn = HANDLE (*)(const LaunchRecord& record);

// LaunchWorkItem's work with `create` in place of LaunchWorkerProcess.
// A creation that fails for want of resources of the moment (memory, quota,
// or ERROR_INTERNAL_ERROR, which Wine reports when the machine is
// overloaded) is tried again after 100, 400 and 1600 ms while the launch is
// still wanted; any other error is reported at once.
void RunLaunch(LaunchRecord* record, CreateWorkerFn create);

// Creates the worker process hidden (STARTF_USESHOWWINDOW, SW_HIDE) with the
// command line above and closes its thread handle. The process handle, or 0
// with the last error of CreateProcessW.
HANDLE LaunchWorkerProcess(uint32_t groupID, uint32_t sid, const std::wstring& exePath,
                           const std::wstring& loadName, const std::wstring& appName,
                           const std::wstring& appConfig, const std::string& hostName);
// The same with a group's own text and the channel id (LaunchRecord).
HANDLE LaunchWorkerProcess(const LaunchRecord& record);

}  // namespace wl
