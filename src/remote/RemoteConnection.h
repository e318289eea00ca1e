// One surrogate process as the host sees it: its host stub (a session in a
// group of its own on the remote thread's channel), its state, and the calls
// to it. Reference counted by the proxies of its objects and by creations
// under way; when the last reference goes, its stub is destroyed and the
// surrogate, left without a session, releases what it still holds and ends.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

namespace wl {
namespace remote {

class RemoteConnection {
public:
    // The connection for `group` (0: a new one of its own) and `bits`,
    // started and answering, with a reference for the caller; or null with
    // `hr` saying why. `exeName` is the surrogate relative to the host's
    // executable. Any thread but the remote thread.
    static RemoteConnection* Acquire(uint32_t group, uint32_t bits, uint32_t timeoutMs,
                                     const std::wstring& exeName, HRESULT& hr);
    // Connections alive (their stubs may still be going away).
    static long LiveCount();

    void AddRef();
    void Release();

    // Sends `request` and waits up to `timeoutMs` for the answer, appended
    // to `reply`. S_OK, or RPC_E_DISCONNECTED for a lost, hung or ended
    // surrogate, from then on for every call at once. Any thread; calls are
    // taken one at a time.
    HRESULT Call(IPCMessage& request, void* reply, uint32_t timeoutMs);
    // Tells the surrogate that the host holds `handle` no more. Any thread;
    // nothing is sent to a lost surrogate.
    void SendRelease(uint32_t handle);
    // The surrogate is no longer to be trusted or reached: every later call
    // fails at once; its stub goes with the last reference. The first
    // reason is logged.
    void MarkDead(const char* why);
    bool IsDead() const { return dead.load(); }

private:
    RemoteConnection(uint64_t key, uint32_t group, uint32_t bits);
    ~RemoteConnection();
    HRESULT Start(const std::wstring& exeName, uint32_t timeoutMs);
    HRESULT WaitReady(uint32_t timeoutMs);
    // On the remote thread.
    HRESULT StartOnThread(const std::wstring& exeName);
    void DropStub();

    static bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream);
    static void WL_CALL OnDisconnected(void* context);
    static void WL_CALL OnLaunchFailed(void* context, uint32_t error);
    static void WL_CALL OnWorkerLost(void* context, uint32_t exitCode);
    static void WL_CALL OnGaveUp(void* context, uint32_t losses, uint32_t exitCode);

    const uint64_t key;      // the registry's key; 0 for a group of its own
    const uint32_t groupID;  // the stub's group on the remote channel
    const uint32_t bits;
    std::atomic<long> refs{1};
    std::atomic<bool> dead{false};
    std::atomic<bool> ready{false};
    std::atomic<uint32_t> launchError{0};
    HANDLE readyEvent = nullptr;  // manual reset: ready, or dead
    ClientStubCallbacks callbacks = {};

    // Held around every use of `stub` off the remote thread and around its
    // destruction, so that the table is never used after it has gone; one
    // synchronous request at a time, as the stub allows.
    std::recursive_mutex callLock;
    ClientStubFuncs* stub = nullptr;
};

}  // namespace remote
}  // namespace wl
