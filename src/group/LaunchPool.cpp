#include "group/LaunchPool.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/Lock.h"
#include "group/WorkerLaunch.h"

namespace wl {
namespace {

// How long an unload lets launches that are creating their process finish.
constexpr DWORD kDrainMs = 5000;

// Plain statics that no destructor touches: Drain runs from DllMain, before
// the library's statics go, and frees what it can.
Lock poolLock;
PTP_CLEANUP_GROUP cleanupGroup = nullptr;
std::vector<LaunchRecord*>* notStarted = nullptr;
int running = 0;
bool draining = false;

void Forget(LaunchRecord* record) {
    std::vector<LaunchRecord*>& records = *notStarted;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

// A launch that will not run: its record goes.
void Drop(LaunchRecord* record) {
    delete record;
}

int Running() {
    std::lock_guard<Lock> guard(poolLock);
    return running;
}

void CALLBACK RunLaunch(PTP_CALLBACK_INSTANCE, void* argument) {
    LaunchRecord* record = static_cast<LaunchRecord*>(argument);
    {
        std::lock_guard<Lock> guard(poolLock);
        Forget(record);
        if (draining) {
            Drop(record);
            return;
        }
        ++running;
    }
    LaunchWorkItem(record);
    std::lock_guard<Lock> guard(poolLock);
    --running;
}

}  // namespace

bool LaunchPool::Submit(LaunchRecord* record) {
    std::lock_guard<Lock> guard(poolLock);
    if (draining) return false;
    if (cleanupGroup == nullptr) cleanupGroup = CreateThreadpoolCleanupGroup();
    if (cleanupGroup == nullptr) return false;
    if (notStarted == nullptr) notStarted = new std::vector<LaunchRecord*>();
    notStarted->push_back(record);
    TP_CALLBACK_ENVIRON environment;
    InitializeThreadpoolEnvironment(&environment);
    SetThreadpoolCallbackCleanupGroup(&environment, cleanupGroup, nullptr);
    // Submitted under the lock, so that a launch that starts at once finds
    // its record listed.
    const bool queued = TrySubmitThreadpoolCallback(&RunLaunch, record, &environment) != FALSE;
    DestroyThreadpoolEnvironment(&environment);
    if (!queued) Forget(record);
    return queued;
}

void LaunchPool::Drain() {
    PTP_CLEANUP_GROUP group = nullptr;
    {
        std::lock_guard<Lock> guard(poolLock);
        draining = true;  // launches that start from now on end at once
        group = cleanupGroup;
        cleanupGroup = nullptr;
    }
    if (group == nullptr) return;
    // This runs under the loader lock: the launches inside CreateProcessW get
    // a bounded time. One that overruns it is left to the pool, as is
    // everything queued, since waiting for the pool would then be unbounded.
    const DWORD start = GetTickCount();
    while (Running() != 0) {
        if (GetTickCount() - start >= kDrainMs) return;
        Sleep(1);
    }
    // Cancels what has not started and waits for the callbacks still
    // returning, which no longer create anything.
    CloseThreadpoolCleanupGroupMembers(group, TRUE, nullptr);
    CloseThreadpoolCleanupGroup(group);
    std::lock_guard<Lock> guard(poolLock);
    for (LaunchRecord* record : *notStarted) Drop(record);
    delete notStarted;
    notStarted = nullptr;
}

}  // namespace wl
