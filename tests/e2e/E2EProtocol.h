// The messages that the end-to-end host and worker exchange on top of the
// library's own, and the worker's executable name.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "workerlink/serialize.h"

namespace e2e {

constexpr wchar_t kWorkerExe[] = L"e2e_worker.exe";
constexpr wchar_t kAppName[] = L"E2E";
// The worker exits by itself after this long, whatever happens.
constexpr DWORD kWorkerLifetimeMs = 90000;
// What the worker's main returns after its message loop has ended.
constexpr int kWorkerQuitExitCode = 7;

enum : int32_t {
    // Host to worker.
    kPing = 5001,     // seq: echoed at once with kEcho
    kAdd = 5002,      // a, b: synchronous; the response body holds a + b
    kAskHost = 5003,  // x: the worker asks the host kDouble(x) synchronously
    // Worker to host.
    kHello = 5100,    // pid, command line, STARTUPINFO dwFlags, wShowWindow
    kNote = 5101,     // seq: sent from the factory, before the handshake
    kEcho = 5102,     // seq
    kDouble = 5103,   // x: synchronous; the response body holds 2x
    kDoubled = 5104,  // the response's value, whether the request succeeded
};

class IntsMessage : public IPCMessage {
public:
    IntsMessage(int32_t id, std::initializer_list<int32_t> values) : id_(id), values_(values) {}
    bool Write(void* handle) override {
        bool ok = WriteSerialize(handle, id_);
        for (int32_t v : values_) ok = WriteSerialize(handle, v);
        return ok;
    }

private:
    int32_t id_;
    std::vector<int32_t> values_;
};

class HelloMessage : public IPCMessage {
public:
    HelloMessage(int32_t pid, std::wstring commandLine, uint32_t flags, int32_t show)
        : pid_(pid), commandLine_(std::move(commandLine)), flags_(flags), show_(show) {}
    bool Write(void* handle) override {
        const int32_t id = kHello;
        WriteSerialize(handle, id);
        WriteSerialize(handle, pid_);
        WriteSerialize(handle, commandLine_);
        WriteSerialize(handle, flags_);
        return WriteSerialize(handle, show_);
    }

private:
    int32_t pid_;
    std::wstring commandLine_;
    uint32_t flags_;
    int32_t show_;
};

}  // namespace e2e
