#include "remote/RemoteConnection.h"

#include <map>
#include <utility>

#include "common/DebugLog.h"
#include "remote/BodyMessage.h"
#include "remote/RemoteThread.h"
#include "remote/RemoteWire.h"
#include "workerlink/calls.h"

namespace wl {
namespace remote {
namespace {

// The connections of the non-zero groups, by key (bits << 32 | group).
// Protects `registry` and every connection's last release.
std::mutex registryLock;
std::map<uint64_t, RemoteConnection*> registry;
std::atomic<long> liveConnections{0};
// Stub group ids on the remote channel: one per surrogate ever started.
std::atomic<uint32_t> nextGroupID{1};

}  // namespace

RemoteConnection::RemoteConnection(uint64_t key, uint32_t group, uint32_t bits)
    : key(key), groupID(group), bits(bits) {
    readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    callbacks.OnSessionMessage = &RemoteConnection::OnSessionMessage;
    callbacks.OnDisconnected = &RemoteConnection::OnDisconnected;
    callbacks.context = this;
    ++liveConnections;
}

RemoteConnection::~RemoteConnection() {
    if (readyEvent != nullptr) CloseHandle(readyEvent);
    --liveConnections;
}

long RemoteConnection::LiveCount() { return liveConnections.load(); }

RemoteConnection* RemoteConnection::Acquire(uint32_t group, uint32_t bits, uint32_t timeoutMs,
                                            const std::wstring& exeName, HRESULT& hr) {
    const uint64_t key = group == 0 ? 0 : (uint64_t(bits) << 32 | group);
    RemoteConnection* connection = nullptr;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> hold(registryLock);
        if (key != 0) {
            const auto it = registry.find(key);
            if (it != registry.end() && !it->second->IsDead()) {
                connection = it->second;
                connection->AddRef();
            }
        }
        if (connection == nullptr) {
            const uint32_t id = nextGroupID++;
            if (id >= 16777216u) {
                hr = E_OUTOFMEMORY;
                return nullptr;
            }
            connection = new RemoteConnection(key, id, bits);
            fresh = true;
            if (key != 0) registry[key] = connection;
        }
    }
    hr = fresh ? connection->Start(exeName, timeoutMs) : connection->WaitReady(timeoutMs);
    if (FAILED(hr)) {
        connection->Release();
        return nullptr;
    }
    return connection;
}

void RemoteConnection::AddRef() { ++refs; }

void RemoteConnection::Release() {
    {
        std::lock_guard<std::mutex> hold(registryLock);
        if (--refs != 0) return;
        if (key != 0) {
            const auto it = registry.find(key);
            if (it != registry.end() && it->second == this) registry.erase(it);
        }
    }
    // Synchronous, so that when the application's last Release returns the
    // remote thread is idle: a process that ends right after it must not
    // find that thread killed half-way through the stub's teardown.
    RemoteThread::Instance().Run([this] {
        DropStub();
        delete this;
        if (LiveCount() == 0) RemoteThread::Instance().CloseChannel();
    });
}

HRESULT RemoteConnection::Start(const std::wstring& exeName, uint32_t timeoutMs) {
    HRESULT hr = S_OK;
    RemoteThread::Instance().Run([&] { hr = StartOnThread(exeName); });
    if (FAILED(hr)) {
        dead = true;
        SetEvent(readyEvent);
        return hr;
    }
    return WaitReady(timeoutMs);
}

HRESULT RemoteConnection::StartOnThread(const std::wstring& exeName) {
    unsigned int slot = 0;
    HRESULT hr = RemoteThread::Instance().EnsureChannel(slot);
    if (FAILED(hr)) return hr;
    const std::wstring appName = L"wlremote:" + std::to_wstring(slot);
    ClientStubFuncs* made =
        CreateClientStub(slot, &callbacks, groupID, nullptr, exeName.c_str(), appName.c_str());
    if (made == nullptr) {
        const DWORD error = GetLastError();
        DebugLog("remote: no host stub for a surrogate (error %lu)", error);
        return HRESULT_FROM_WIN32(error);
    }
    ClientStubEvents events = {};
    events.size = sizeof events;
    events.context = this;
    events.OnLaunchFailed = &RemoteConnection::OnLaunchFailed;
    events.OnWorkerLost = &RemoteConnection::OnWorkerLost;
    events.OnGaveUp = &RemoteConnection::OnGaveUp;
    SetClientStubEvents(made, &events);
    made->SetAutoReconnect(made->context, 0);
    {
        std::lock_guard<std::recursive_mutex> hold(callLock);
        stub = made;
    }
    // Queued until the handshake; the surrogate answers with kReadyID.
    auto hello = MakeMessage([](void* s) { WriteSerialize(s, static_cast<unsigned int>(kHelloID)); });
    workerlink::Send(made, hello);
    return S_OK;
}

HRESULT RemoteConnection::WaitReady(uint32_t timeoutMs) {
    const DWORD waited = WaitForSingleObject(readyEvent, timeoutMs);
    if (ready && !dead) return S_OK;
    if (waited == WAIT_TIMEOUT) {
        DebugLog("remote: surrogate of group %u did not answer within %u ms", groupID, timeoutMs);
        MarkDead("did not start in time");
    } else if (launchError != 0) {
        DebugLog("remote: surrogate of group %u could not be started (error %u)", groupID,
                 launchError.load());
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT RemoteConnection::Call(IPCMessage& request, void* reply, uint32_t timeoutMs) {
    std::lock_guard<std::recursive_mutex> hold(callLock);
    if (dead || stub == nullptr) return RPC_E_DISCONNECTED;
    if (workerlink::SendSync(stub, request, timeoutMs, reply)) return S_OK;
    const DWORD error = GetLastError();
    MarkDead(error == ERROR_TIMEOUT ? "did not answer a call in time" : "was lost during a call");
    return RPC_E_DISCONNECTED;
}

void RemoteConnection::SendRelease(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> hold(callLock);
    if (dead || stub == nullptr) return;
    auto message = MakeMessage([handle](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kReleaseID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
    });
    workerlink::Send(stub, message);
}

void RemoteConnection::MarkDead(const char* why) {
    if (dead.exchange(true)) return;
    DebugLog("remote: surrogate of group %u %s; its proxies fail with RPC_E_DISCONNECTED", groupID,
             why);
    // The stub stays until the last proxy goes (Release), which ends it and
    // the surrogate with it, synchronously: nothing of the connection is
    // left running behind the application's back.
    SetEvent(readyEvent);
}

void RemoteConnection::DropStub() {
    std::lock_guard<std::recursive_mutex> hold(callLock);
    if (stub == nullptr) return;
    DestroyClientStub(stub);
    stub = nullptr;
}

bool WL_CALL RemoteConnection::OnSessionMessage(void* context, uint32_t messageID, void*) {
    RemoteConnection* self = static_cast<RemoteConnection*>(context);
    if (messageID == kReadyID && !self->ready.exchange(true)) SetEvent(self->readyEvent);
    return true;
}

void WL_CALL RemoteConnection::OnDisconnected(void* context) {
    static_cast<RemoteConnection*>(context)->MarkDead("was lost");
}

void WL_CALL RemoteConnection::OnLaunchFailed(void* context, uint32_t error) {
    RemoteConnection* self = static_cast<RemoteConnection*>(context);
    self->launchError = error == 0 ? ERROR_GEN_FAILURE : error;
    self->MarkDead("could not be launched");
}

void WL_CALL RemoteConnection::OnWorkerLost(void* context, uint32_t) {
    static_cast<RemoteConnection*>(context)->MarkDead("was lost");
}

void WL_CALL RemoteConnection::OnGaveUp(void* context, uint32_t, uint32_t) {
    static_cast<RemoteConnection*>(context)->MarkDead("was lost");
}

}  // namespace remote
}  // namespace wl
