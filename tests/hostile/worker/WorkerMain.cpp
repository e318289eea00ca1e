// hostile_worker: launched by the host's library like any worker, it parses
// its command line, reports itself up over raw TrelmIPC and then misbehaves
// as "mode=" says. Exit codes: 0 done, 2 not started by a host, 3 no IPC.
#include <windows.h>

#include "HostileProtocol.h"
#include "RawLink.h"
#include "WorkerLog.h"
#include "WorkerModes.h"

namespace {

using namespace hostile;

ControlBlock* OpenControl(const std::string& name) {
    if (name.empty()) return nullptr;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping == nullptr) return nullptr;
    // The view lives as long as the process.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ControlBlock));
    CloseHandle(mapping);
    return static_cast<ControlBlock*>(view);
}

}  // namespace

int main() {
    const WorkerArgs args = ParseWorkerArgs(GetCommandLineW());
    if (args.sid == 0) return 2;
    ControlBlock* control = OpenControl(args.control);
    if (control != nullptr) {
        const LONG index = InterlockedIncrement(&control->pidCount) - 1;
        if (index >= 0 && index < kMaxPids) {
            FILETIME created = {}, exited = {}, kernel = {}, user = {};
            GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
            InterlockedExchange(&control->pidStartLow[index],
                                static_cast<LONG>(created.dwLowDateTime));
            InterlockedExchange(&control->pidStartHigh[index],
                                static_cast<LONG>(created.dwHighDateTime));
            InterlockedExchange(&control->pidGroups[index], static_cast<LONG>(args.groupID));
            InterlockedExchange(&control->pids[index], static_cast<LONG>(GetCurrentProcessId()));
        }
    }
    if (args.app == L"good") return RunGoodWorker(args, control);

    const int slot = SlotOf(args.groupID);
    uint32_t launch = 0;
    if (control != nullptr) launch = static_cast<uint32_t>(InterlockedIncrement(&control->launches[slot]) - 1);
    char plan = 0;
    if (control != nullptr && launch < static_cast<uint32_t>(kMaxLaunches))
        plan = control->plan[slot][launch];

    if (RunLinkChild(args)) return 0;
    RawLink link;
    if (!link.Start(args)) {
        WorkerLog("group %u mode %s launch %u: no IPC", args.groupID, args.mode.c_str(), launch);
        return 3;
    }
    WorkerLog("group %u mode %s launch %u: %s, host %s", args.groupID, args.mode.c_str(), launch,
              link.Name().c_str(), args.hostName.c_str());
    RawSession session(link, args, control, launch);
    // Gone before saying a word to the host.
    if (args.mode == "silentdeath") Die(session);
    if (RunAttack(args.mode, session)) return 0;
    if (RunLimitAttack(args.mode, session)) return 0;
    if (RunLinkAttack(args.mode, session)) return 0;
    if (RunWindowAttack(args.mode, session)) return 0;
    if (RunFault(args.mode, session, plan)) return 0;
    return 4;
}
