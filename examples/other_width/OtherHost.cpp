// The host: starts its worker of the other width from the folder the
// project deployed it into, and talks to it. Prints one "result:" line and
// exits 0 when the worker is of the other width and answered correctly.
#include <stdio.h>

#include <workerlink.h>

#include "OtherProtocol.h"

namespace {

struct Host {
    workerlink::MessageDispatcher messages;
    other::WorkerHello hello;
    bool helloSeen = false;
    uint32_t launchError = 0;
};

bool WL_CALL OnSessionMessage(void* context, uint32_t id, void* stream) {
    return static_cast<Host*>(context)->messages.Dispatch(id, stream);
}

void WL_CALL OnLaunchFailed(void* context, uint32_t error) {
    static_cast<Host*>(context)->launchError = error;
}

// Runs the thread's message loop until `done` holds or `ms` have passed.
template <class Done>
bool PumpUntil(Done done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
}

}  // namespace

int main() {
    const unsigned hostBits = sizeof(void*) * 8;
    // The folder workerlink_add_other_width_worker deployed the worker into.
    const wchar_t* worker = hostBits == 64 ? L"x86\\other_worker.exe" : L"x64\\other_worker.exe";

    Host host;
    host.messages.On<other::WorkerHello>([&host](const other::WorkerHello& hello) {
        host.hello = hello;
        host.helloSeen = true;
    });
    ClientStubCallbacks callbacks = {};
    callbacks.OnSessionMessage = OnSessionMessage;
    callbacks.context = &host;

    if (!CreateClientChannel("otherhost", 0)) {
        printf("result: failed: CreateClientChannel (error %lu)\n", GetLastError());
        return 1;
    }
    ClientStubFuncs* view = CreateClientStub(0, &callbacks, 1, nullptr, worker, L"other");
    ClientStubEvents events = {};
    events.size = sizeof events;
    events.context = &host;
    events.OnLaunchFailed = OnLaunchFailed;
    SetClientStubEvents(view, &events);

    // Queued until the handshake, then delivered before anything sent later.
    other::NoteMessage note("a note the raw way");
    workerlink::Send(view, note);

    // Generous: a busy machine may take long to start a process under Wine.
    const bool up = PumpUntil([&host] { return host.helloSeen || host.launchError != 0; }, 120000);
    int status = 1;
    other::Sum sum;
    // The worker's hello may come before its answer to the host's handshake
    // has been handled (it sends the hello as its session starts): until
    // then a synchronous request is refused with ERROR_NOT_READY.
    bool asked = false;
    if (up && host.helloSeen)
        PumpUntil([&] {
            asked = workerlink::SendSync(view, other::Add{2, 3}, 30000, sum);
            return asked || GetLastError() != ERROR_NOT_READY;
        }, 30000);
    if (!up || !host.helloSeen) {
        printf("result: failed: no hello from %ls (launch error %u)\n", worker, host.launchError);
    } else if (!asked) {
        printf("result: failed: SendSync (error %lu)\n", GetLastError());
    } else {
        printf("result: host %u-bit, worker %u-bit (pid %u), 2 + 3 = %d, notes %u\n", hostBits,
               host.hello.pointerBits, host.hello.processID, sum.value, sum.notesSeen);
        const bool otherWidth = host.hello.pointerBits == (hostBits == 64 ? 32u : 64u);
        status = otherWidth && sum.value == 5 && sum.notesSeen == 1 ? 0 : 1;
    }
    DestroyClientStubAndWait(view, 10000);
    DestroyClientChannel(0);
    return status;
}
