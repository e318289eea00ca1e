// The worker, built for the other width than the host's: answers Add and
// counts the raw notes that it could read whole.
#include <workerlink.h>

#include "OtherProtocol.h"

namespace {

struct Session {
    explicit Session(ServerStubFuncs* f) : funcs(f) {
        callbacks.Release = &Release;
        callbacks.OnSessionMessage = &OnSessionMessage;
        callbacks.context = this;
        messages.On<other::Add>([this](const other::Add& add) {
            return workerlink::Respond(funcs, other::Sum{add.a + add.b, notes});
        });
        const uint32_t bits = sizeof(void*) * 8;
        workerlink::Send(funcs, other::WorkerHello{GetCurrentProcessId(), bits});
    }

    static void WL_CALL Release(void* context) { delete static_cast<Session*>(context); }
    static bool WL_CALL OnSessionMessage(void* context, uint32_t id, void* stream) {
        Session* self = static_cast<Session*>(context);
        if (id == other::kNoteID) return self->OnNote(stream);
        return self->messages.Dispatch(id, stream);
    }
    // The raw way: the same fields in the same order, and the checks by hand.
    bool OnNote(void* stream) {
        std::string text;
        ReadSerialize(stream, text);
        if (IsSerializeFailed(stream) || text.empty()) return false;
        ++notes;
        return true;
    }

    ServerStubFuncs* funcs;
    ServerSessionCallbacks callbacks = {};
    workerlink::MessageDispatcher messages;
    uint32_t notes = 0;
};

ServerSessionCallbacks* WL_CALL NewSession(ServerStubFuncs* funcs) {
    return &(new Session(funcs))->callbacks;
}

}  // namespace

int main() {
    CreateServerChannel("otherworker", 0, NewSession);
    InitServerByCommandLine(0, GetCommandLineW());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyServerChannel(0);
    return 0;
}
