// The well-behaved worker: an ordinary workerlink application that answers
// pings and echoes, so the host's other groups can be watched during attacks.
#include <windows.h>

#include <vector>

#include <workerlink.h>

#include "HostileMessages.h"
#include "StubAdapters.h"
#include "WorkerLog.h"
#include "WorkerModes.h"

namespace hostile {
namespace {

// Kept at file level because Factory receives only the stub functions and has no other way to
// reach the control block.
ControlBlock* control = nullptr;
uint32_t groupSlot = 0;
LONG sessionsMade = 0;
LONG unexpected = 0;

// Says hello from its constructor and deletes itself in OnRelease, so it must be created with new
// and not deleted elsewhere.
class GoodSession : public wlapp::ServerSessionAdapter {
public:
    explicit GoodSession(ServerStubFuncs* funcs) : wlapp::ServerSessionAdapter(funcs) {
        U32Message hello(kHelloID, {GetCurrentProcessId(), 0, 0, static_cast<uint32_t>(kSurvive), 0});
        Send(&hello);
    }

private:
    void OnRelease() override { delete this; }

    // A ping is answered with its own value, the sessions made so far and the count of unknown
    // messages, so the host can notice an extra session or a stray message here.
    bool OnSessionMessage(uint32_t id, void* stream) override {
        unsigned int value = 0;
        switch (id) {
        case kPingID: {
            ReadSerialize(stream, value);
            void* body = CreateSerialize();
            const unsigned int made = static_cast<unsigned int>(sessionsMade);
            const unsigned int odd = static_cast<unsigned int>(unexpected);
            WriteSerialize(body, value);
            WriteSerialize(body, made);
            WriteSerialize(body, odd);
            // The result is kept so that the body is destroyed whether or not the answer went out.
            const bool sent = Funcs()->Respond(Funcs()->context, body);
            DestroySerialize(body);
            return sent;
        }
        case kEchoID: {
            ReadSerialize(stream, value);
            U32Message reply(kEchoReplyID, {value});
            return Send(&reply);
        }
        case kFinishID:
            // Posts to the calling thread's queue, so it ends the loop in RunGoodWorker only when
            // called on that thread.
            PostQuitMessage(0);
            return true;
        default:
            InterlockedIncrement(&unexpected);
            return false;
        }
    }

};

// Counts a session both for this process and, if there is a control block, in the group's slot.
// Null stub functions yield no session and no count.
ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    if (funcs == nullptr) return nullptr;
    InterlockedIncrement(&sessionsMade);
    if (control != nullptr) InterlockedIncrement(&control->sessionsCreated[groupSlot]);
    return (new GoodSession(funcs))->Callbacks();
}

}  // namespace

int RunGoodWorker(const WorkerArgs& args, ControlBlock* block) {
    control = block;
    groupSlot = static_cast<uint32_t>(SlotOf(args.groupID));
    RouteLibraryLog();
    if (!CreateServerChannel("hostilegood", args.channelID, &Factory)) {
        WorkerLog("good worker of group %u: no channel (error %lu)", args.groupID, GetLastError());
        return 1;
    }
    // The report's send waits for the link's set-up: its time says how long
    // the host's pipe kept this worker out.
    const DWORD reportStart = GetTickCount();
    const bool init = InitServerByCommandLine(args.channelID, GetCommandLineW());
    const DWORD error = GetLastError();
    WorkerLog("good worker of group %u: InitServerByCommandLine %d, error %lu, after %lu ms",
              args.groupID, init ? 1 : 0, error,
              static_cast<unsigned long>(GetTickCount() - reportStart));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyServerChannel(args.channelID);
    return 0;
}

}  // namespace hostile
