#include "group/LaunchRegistry.h"

#include <map>
#include <mutex>
#include <vector>

#include "channel/IPCChannel.h"
#include "common/DebugLog.h"
#include "common/Lock.h"
#include "group/WorkerLaunch.h"

namespace wl {
namespace {

// Queued lasts through all attempts to create the process. An Abandoned entry stays in the map so
// that the work item can find out that its channel has gone.
enum class LaunchStage { Queued, Reported, Abandoned };

struct Launch {
    // Only compared, never dereferenced, so it may outlive the channel.
    const void* owner = nullptr;
    LaunchStage stage = LaunchStage::Queued;
    HANDLE process = nullptr;  // while Reported
};

// Statically initialised, never destroyed: work items may still run while
// the library's other statics are being torn down.
Lock registryLock;
std::map<uint32_t, Launch>* launches = nullptr;
uint32_t lastTicket = 0;

// Call with registryLock held: creating the map on first use has no guard of its own.
std::map<uint32_t, Launch>& Launches() {
    if (launches == nullptr) launches = new std::map<uint32_t, Launch>();
    return *launches;
}

}  // namespace

uint32_t LaunchRegistry::Register(const void* owner) {
    std::lock_guard<Lock> guard(registryLock);
    std::map<uint32_t, Launch>& all = Launches();
    // Ticket 0 is never issued: after 4294967295 the counter wraps to 0 and is moved on to 1.
    // Numbers still in the map are skipped.
    do {
        ++lastTicket;
        if (lastTicket == 0) lastTicket = 1;
    } while (all.count(lastTicket) != 0);
    Launch& launch = all[lastTicket];
    launch.owner = owner;
    return lastTicket;
}

void LaunchRegistry::Cancel(uint32_t ticket) {
    std::lock_guard<Lock> guard(registryLock);
    Launches().erase(ticket);
}

bool LaunchRegistry::Begin(uint32_t ticket) {
    std::lock_guard<Lock> guard(registryLock);
    std::map<uint32_t, Launch>& all = Launches();
    const auto it = all.find(ticket);
    if (it == all.end()) return false;
    if (it->second.stage != LaunchStage::Abandoned) return true;
    // The owner has already let go of this entry, so the work item is the one to remove it.
    all.erase(it);
    return false;
}

bool LaunchRegistry::PostCreated(uint32_t ticket, HWND window, uint32_t groupID, HANDLE process) {
    std::lock_guard<Lock> guard(registryLock);
    std::map<uint32_t, Launch>& all = Launches();
    const auto it = all.find(ticket);
    if (it == all.end()) return false;
    // The lock is held across the post. The channel may receive the message at once, but its Claim
    // then waits until the stage and handle below are stored. PostMessageW does not wait for the
    // receiver, so this cannot deadlock.
    if (it->second.stage == LaunchStage::Abandoned ||
        !PostMessageW(window, kMsgProcessCreated, static_cast<WPARAM>(groupID),
                      reinterpret_cast<LPARAM>(process))) {
        all.erase(it);
        return false;
    }
    it->second.stage = LaunchStage::Reported;
    it->second.process = process;
    return true;
}

void LaunchRegistry::PostFailed(uint32_t ticket, HWND window, uint32_t groupID, DWORD error) {
    std::lock_guard<Lock> guard(registryLock);
    std::map<uint32_t, Launch>& all = Launches();
    const auto it = all.find(ticket);
    if (it == all.end()) return;
    // Lost, the report leaves the group Launching until the channel goes.
    if (it->second.stage != LaunchStage::Abandoned &&
        !PostMessageW(window, kMsgProcessFailed, static_cast<WPARAM>(groupID),
                      static_cast<LPARAM>(error)))
        DebugLog(
            "Post failed: LaunchRegistry  the failed launch could not be reported to the "
            "channel. groupID is %d",
            static_cast<int>(groupID));
    all.erase(it);
}

void LaunchRegistry::Claim(const void* owner, HANDLE process) {
    std::lock_guard<Lock> guard(registryLock);
    std::map<uint32_t, Launch>& all = Launches();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->second.owner == owner && it->second.stage == LaunchStage::Reported &&
            it->second.process == process) {
            // Once the entry is gone, Abandon no longer ends this process; the handle is the
            // channel's alone.
            all.erase(it);
            return;
        }
    }
}

// With ticket 5 Queued and ticket 6 Reported, 6 is erased and its process ended here, while 5
// stays, marked, until its work item removes it.
void LaunchRegistry::Abandon(const void* owner) {
    std::vector<HANDLE> reported;
    {
        std::lock_guard<Lock> guard(registryLock);
        std::map<uint32_t, Launch>& all = Launches();
        for (auto it = all.begin(); it != all.end();) {
            if (it->second.owner != owner) {
                ++it;
                continue;
            }
            if (it->second.stage == LaunchStage::Reported) {
                reported.push_back(it->second.process);
                it = all.erase(it);
            } else {
                it->second.stage = LaunchStage::Abandoned;
                // The owner pointer may be reused by a later channel.
                it->second.owner = nullptr;
                ++it;
            }
        }
    }
    // Done after the lock is released, so that other launches do not wait for these system calls.
    for (HANDLE process : reported) TerminateProcessHandle(process);
}

// Abandoned launches are not counted for their former owner, as their owner pointer was cleared.
size_t LaunchRegistry::Count(const void* owner) {
    std::lock_guard<Lock> guard(registryLock);
    size_t count = 0;
    for (const auto& entry : Launches())
        if (entry.second.owner == owner) ++count;
    return count;
}

}  // namespace wl
