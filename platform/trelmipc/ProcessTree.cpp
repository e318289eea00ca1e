#include "ProcessTree.h"

#include <tlhelp32.h>

#include <mutex>
#include <unordered_map>

#include "SrwLock.h"
#include "handles/ScopedHandle.h"

namespace trelm {
namespace {

// Longer chains are cut: a loop of reused ids must not hold the walk.
const int kMaxDepth = 64;
const size_t kMaxRemembered = 4096;
// A descendant seen this lately is placed without a snapshot: a peer that
// connects again and again costs the service thread no snapshot each time.
const DWORD kFreshMs = 2000;

struct Seen {
    DWORD tree;
    DWORD at;  // GetTickCount
};

SrwLock rememberedLock;
// Descendants seen in a snapshot, and the child of ours each descends from;
// under rememberedLock.
std::unordered_map<DWORD, Seen>& Remembered() {
    static std::unordered_map<DWORD, Seen>* remembered = new std::unordered_map<DWORD, Seen>();
    return *remembered;
}

}  // namespace

DWORD ProcessTree::Of(DWORD pid, bool* descendant) {
    bool found = false;
    const DWORD tree = Find(pid, &found);
    if (descendant != nullptr) *descendant = found;
    return tree;
}

DWORD ProcessTree::Find(DWORD pid, bool* descendant) {
    const DWORD self = GetCurrentProcessId();
    if (pid == 0 || pid == self) return pid;
    {
        std::lock_guard<SrwLock> guard(rememberedLock);
        const auto known = Remembered().find(pid);
        if (known != Remembered().end() && GetTickCount() - known->second.at < kFreshMs) {
            *descendant = true;
            return known->second.tree;
        }
    }
    std::unordered_map<DWORD, DWORD> parents;
    {
        wl::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return pid;
        PROCESSENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32First(snapshot.Get(), &entry); more;
             more = Process32Next(snapshot.Get(), &entry))
            parents[entry.th32ProcessID] = entry.th32ParentProcessID;
    }
    std::lock_guard<SrwLock> guard(rememberedLock);
    std::unordered_map<DWORD, Seen>& remembered = Remembered();
    if (remembered.size() > kMaxRemembered) remembered.clear();
    // The tree of `start` by its line of parents; 0 when the line leaves
    // our descendants or ends unseen.
    // The tree of `start` by its line of parents, live ones first (an id
    // may have been reused since it was remembered); 0 when the line leaves
    // our descendants or ends unseen.
    auto walk = [&](DWORD start) -> DWORD {
        DWORD current = start;
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            const auto up = parents.find(current);
            if (up == parents.end()) {
                const auto known = remembered.find(current);
                return known != remembered.end() ? known->second.tree : 0;
            }
            if (up->second == self) return current;
            if (up->second == 0 || up->second == current) return 0;
            current = up->second;
        }
        return 0;
    };
    const DWORD now = GetTickCount();
    for (const auto& process : parents) {
        if (process.first == self) continue;
        const DWORD tree = walk(process.first);
        if (tree != 0) remembered[process.first] = Seen{tree, now};
    }
    const DWORD tree = walk(pid);
    *descendant = tree != 0;
    return tree != 0 ? tree : pid;
}

}  // namespace trelm
