#include "group/WorkerLaunch.h"

#include <cwchar>
#include <memory>
#include <vector>

#include "common/ScopedHandle.h"
#include "group/LaunchRegistry.h"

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
                             const std::wstring& appConfig, const std::wstring& hostName,
                             int32_t sid, int32_t groupID) {
    // The CRT's _snwprintf: %s takes a wide string, and a line longer than
    // the limit fills the buffer without a terminator of its own.
    if (!loadName.empty())
        _snwprintf(buffer, kMaxWorkerCommandLine,
                   L"\"%s\" /load %s app=\"%s\" %s destipc=\"%s\" sid=%d groupid=%d",
                   exePath.c_str(), loadName.c_str(), appName.c_str(), appConfig.c_str(),
                   hostName.c_str(), static_cast<int>(sid), static_cast<int>(groupID));
    else
        _snwprintf(buffer, kMaxWorkerCommandLine,
                   L"\"%s\" app=\"%s\" %s destipc=\"%s\" sid=%d groupid=%d", exePath.c_str(),
                   appName.c_str(), appConfig.c_str(), hostName.c_str(), static_cast<int>(sid),
                   static_cast<int>(groupID));
}

}  // namespace

std::wstring BuildWorkerCommandLine(const std::wstring& exePath, const std::wstring& loadName,
                                    const std::wstring& appName, const std::wstring& appConfig,
                                    const std::wstring& hostName, int32_t sid, int32_t groupID) {
    std::vector<wchar_t> buffer(kMaxWorkerCommandLine + 1, L'\0');
    FormatWorkerCommandLine(buffer.data(), exePath, loadName, appName, appConfig, hostName, sid,
                            groupID);
    return std::wstring(buffer.data());
}

HANDLE LaunchWorkerProcess(uint32_t groupID, uint32_t sid, const std::wstring& exePath,
                           const std::wstring& loadName, const std::wstring& appName,
                           const std::wstring& appConfig, const std::string& hostName) {
    std::vector<wchar_t> commandLine(kMaxWorkerCommandLine + 1, L'\0');
    FormatWorkerCommandLine(commandLine.data(), exePath, loadName, appName, appConfig,
                            AnsiToWide(hostName), static_cast<int32_t>(sid),
                            static_cast<int32_t>(groupID));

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

DWORD WINAPI LaunchWorkItem(void* argument) {
    std::unique_ptr<LaunchRecord> record(static_cast<LaunchRecord*>(argument));
    if (!record) return 0;
    // Queued behind other launches on a busy machine, this one may begin
    // after its channel has gone: the worker would only be made to be ended.
    if (!LaunchRegistry::Begin(record->ticket)) return 0;
    ScopedHandle process(LaunchWorkerProcess(record->groupID, record->sid, record->exePath,
                                             record->loadName, record->appName,
                                             record->appConfig, record->hostName));
    if (process) {
        // Posted, the handle is the registry's and then the channel's (1283).
        // A channel that is gone, or a window that takes no more messages,
        // must not leave the worker running with nobody holding its handle.
        if (LaunchRegistry::PostCreated(record->ticket, record->window, record->groupID,
                                        process.Get()))
            process.Take();
        else
            TerminateProcessHandle(process.Take());
    } else {
        const DWORD error = GetLastError();
        LaunchRegistry::PostFailed(record->ticket, record->window, record->groupID,
                                   error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE));
    }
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
