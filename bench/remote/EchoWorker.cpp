// The bare baseline's worker: answers every synchronous request with as
// many bytes as the surrogate's answer to a small property get (31), so that
// the host's SendSync carries the same bytes both ways as a proxy's Invoke.
#include <windows.h>

#include <workerlink.h>

namespace {

const unsigned int kAnswerBytes = 31;

struct Session {
    ServerStubFuncs* funcs;
    ServerSessionCallbacks callbacks;
    void* answer;
};

bool WL_CALL OnMessage(void* context, uint32_t, void*) {
    Session* s = static_cast<Session*>(context);
    return workerlink::Respond(s->funcs, s->answer);
}

void WL_CALL Release(void* context) {
    Session* s = static_cast<Session*>(context);
    DestroySerialize(s->answer);
    delete s;
}

ServerSessionCallbacks* WL_CALL NewSession(ServerStubFuncs* funcs) {
    Session* s = new Session{funcs, {}, CreateSerialize()};
    for (unsigned int i = 0; i < kAnswerBytes; ++i) WriteSerialize(s->answer, static_cast<unsigned char>(0));
    s->callbacks.Release = Release;
    s->callbacks.OnSessionMessage = OnMessage;
    s->callbacks.context = s;
    return &s->callbacks;
}

}  // namespace

int main() {
    if (!CreateServerChannel("benchecho", 0, NewSession)) return 1;
    InitServerByCommandLine(0, GetCommandLineW());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyServerChannel(0);
    return 0;
}
