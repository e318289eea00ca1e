// The end-to-end worker: an ordinary worker application that reaches the
// library only through its exports. It is started by the host's library with
// the real worker command line; "--channel=N" in the configuration names the
// channel id to use (the host's).
#include <windows.h>

#include <cwchar>
#include <string>

#include "E2EProtocol.h"
#include "workerlink/channel.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

namespace {

// One heap object per session: Factory creates it, its address is the context passed to both
// callbacks, and Release deletes it. The callback table lives inside it, so the pointer Factory
// returns stays good until then.
struct WorkerSession {
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};

    bool Send(IPCMessage& message) { return funcs->Send(funcs->context, WL_MESSAGE_ARG(&message)); }
};

void WL_CALL Release(void* context) {
    delete static_cast<WorkerSession*>(context);
}

// Reads must follow the order in which the sender wrote the fields. kPing and the two kAsk cases
// answer with a separate message through Send, while kAdd and kValues answer the pending request
// through Respond.
bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream) {
    WorkerSession* s = static_cast<WorkerSession*>(context);
    switch (messageID) {
    case e2e::kPing: {
        int32_t seq = 0;
        ReadSerialize(stream, seq);
        e2e::IntsMessage echo(e2e::kEcho, {seq});
        return s->Send(echo);
    }
    case e2e::kAdd: {
        int32_t a = 0;
        int32_t b = 0;
        ReadSerialize(stream, a);
        ReadSerialize(stream, b);
        // The reply body holds only the sum, with no message id: 2 and 3 give a body of 5. It is
        // created and destroyed here, whatever Respond returns.
        void* body = CreateSerialize();
        const int32_t sum = a + b;
        WriteSerialize(body, sum);
        const bool ok = s->funcs->Respond(s->funcs->context, body);
        DestroySerialize(body);
        return ok;
    }
    case e2e::kAskHost: {
        int32_t x = 0;
        ReadSerialize(stream, x);
        e2e::IntsMessage question(e2e::kDouble, {x});
        void* reply = CreateSerialize();
        // Blocks inside the handler for up to 5000 ms while the host answers.
        const bool ok =
            s->funcs->SendSync(s->funcs->context, WL_MESSAGE_ARG(&question), 5000, reply);
        // Starts at 0 because a read from an exhausted stream leaves its target unchanged; a call
        // that fails with an empty reply is sent on as {0, 0}, and an answered 42 as {42, 1}.
        int32_t answer = 0;
        ReadSerialize(reply, answer);
        DestroySerialize(reply);
        e2e::IntsMessage result(e2e::kDoubled, {answer, ok ? 1 : 0});
        return s->Send(result);
    }
    case e2e::kValues: {
        e2e::ValueSet values;
        values.Read(stream);
        void* body = CreateSerialize();
        values.Write(body);
        const bool ok = s->funcs->Respond(s->funcs->context, body);
        DestroySerialize(body);
        return ok;
    }
    case e2e::kAskValues: {
        // Read here, sent to the host, answered by it, read again and sent
        // back: every value crosses four times, twice in each direction.
        e2e::ValueSet values;
        values.Read(stream);
        e2e::ValuesMessage question(e2e::kValuesToHost, values);
        void* reply = CreateSerialize();
        const bool ok =
            s->funcs->SendSync(s->funcs->context, WL_MESSAGE_ARG(&question), 5000, reply);
        e2e::ValueSet answer;
        answer.Read(reply);
        DestroySerialize(reply);
        // The success flag travels with the values, so a failed call is still reported to the
        // host.
        e2e::ValuesReturnedMessage result(ok, answer);
        return s->Send(result);
    }
    default:
        return false;
    }
}

ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    WorkerSession* s = new WorkerSession();
    s->funcs = funcs;
    s->callbacks = {Release, OnSessionMessage, nullptr, s};
    // Sent before the handshake: queued, and delivered ahead of its end.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    e2e::HelloMessage hello(static_cast<int32_t>(GetCurrentProcessId()), GetCommandLineW(),
                            startup.dwFlags, startup.wShowWindow);
    s->Send(hello);
    // Notes 1 and 2 are queued behind the hello.
    for (int32_t seq = 1; seq <= 2; ++seq) {
        e2e::IntsMessage note(e2e::kNote, {seq});
        s->Send(note);
    }
    return &s->callbacks;
}

unsigned int ChannelFromCommandLine() {
    const wchar_t* at = wcsstr(GetCommandLineW(), L"--channel=");
    // The prefix is 10 characters long, so "--channel=3" parses from the 3; without the option the
    // channel is 1.
    return at != nullptr ? static_cast<unsigned int>(_wtoi(at + 10)) : 1;
}

// Ends the process with code 3 after the lifetime limit, even if main is blocked; main's own
// clean-up is then skipped.
DWORD WINAPI Watchdog(void*) {
    Sleep(e2e::kWorkerLifetimeMs);
    ExitProcess(3);
}

}  // namespace

int main() {
    // Closing the handle does not stop the thread.
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    const unsigned int channel = ChannelFromCommandLine();
    if (!CreateServerChannel("e2ew", channel, Factory)) return 2;
    // The channel has to exist before start-up can find it by id.
    InitServerByCommandLine(channel, GetCommandLineW());
    MSG msg;
    // Leaves the loop on WM_QUIT (0) and on an error (-1).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyServerChannel(channel);
    return e2e::kWorkerQuitExitCode;
}
