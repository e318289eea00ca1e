// The delivery test's worker: an ordinary worker application, in either
// delivery mode, that reports on which thread its callbacks ran and whether
// each session's messages came in order.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <map>

#include "DeliveryProtocol.h"
#include "workerlink/channel.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

namespace {

DWORD mainThread = 0;
bool modeSet = false;
std::atomic<int> releases{0};
std::atomic<int> releasesOnMain{0};

struct WorkerSession {
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};
    // Touched only by this session's callbacks, which never overlap.
    std::map<int32_t, int32_t> lastSeq;
    int32_t taken = 0;
    int32_t outOfOrder = 0;
    int32_t onMain = 0;
    bool bitmap = false;

    bool Send(IPCMessage& message) { return funcs->Send(funcs->context, WL_MESSAGE_ARG(&message)); }
    bool Answer(std::initializer_list<int32_t> values) {
        void* body = CreateSerialize();
        for (int32_t v : values) WriteSerialize(body, v);
        const bool ok = funcs->Respond(funcs->context, body);
        DestroySerialize(body);
        return ok;
    }
};

void WL_CALL Release(void* context) {
    ++releases;
    if (GetCurrentThreadId() == mainThread) ++releasesOnMain;
    delete static_cast<WorkerSession*>(context);
}

bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream) {
    WorkerSession* s = static_cast<WorkerSession*>(context);
    const bool main = GetCurrentThreadId() == mainThread;
    switch (messageID) {
    case delivery::kWhere:
        return s->Answer({main ? 1 : 0, modeSet ? 1 : 0});
    case delivery::kSeq: {
        int32_t sender = 0;
        int32_t seq = 0;
        ReadSerialize(stream, sender);
        ReadSerialize(stream, seq);
        auto last = s->lastSeq.find(sender);
        const int32_t expected = last == s->lastSeq.end() ? 1 : last->second + 1;
        if (seq != expected) ++s->outOfOrder;
        s->lastSeq[sender] = seq;
        ++s->taken;
        if (main) ++s->onMain;
        return true;
    }
    case delivery::kTally:
        return s->Answer({s->taken, s->outOfOrder, s->onMain});
    case delivery::kBurst: {
        int32_t n = 0;
        int32_t every = 1;
        ReadSerialize(stream, n);
        ReadSerialize(stream, every);
        if (!s->bitmap) s->bitmap = s->funcs->CreateBitmap(s->funcs->context, 8, 8);
        for (int32_t i = 1; i <= n; ++i) {
            delivery::IntsMessage back(delivery::kBack, {i});
            s->Send(back);
            if (every > 0 && i % every == 0) {
                workerlink::BitmapUpdateMessage update(8, 8);
                s->Send(update);
            }
        }
        return true;
    }
    case delivery::kAsk: {
        int32_t x = 0;
        ReadSerialize(stream, x);
        delivery::IntsMessage question(delivery::kDouble, {x});
        void* reply = CreateSerialize();
        const bool ok =
            s->funcs->SendSync(s->funcs->context, WL_MESSAGE_ARG(&question), 10000, reply);
        int32_t answer = 0;
        ReadSerialize(reply, answer);
        DestroySerialize(reply);
        delivery::IntsMessage result(delivery::kDoubled, {answer, ok ? 1 : 0});
        return s->Send(result);
    }
    case delivery::kCloseMe: {
        // Still whole after Close: it is freed once this call has returned.
        s->funcs->Close(s->funcs->context);
        ++s->taken;
        return true;
    }
    case delivery::kReleases:
        return s->Answer({releases.load(), releasesOnMain.load()});
    case delivery::kPoke: {
        delivery::IntsMessage poked(delivery::kPoked, {});
        return s->Send(poked);
    }
    default:
        return false;
    }
}

ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    WorkerSession* s = new WorkerSession();
    s->funcs = funcs;
    s->callbacks = {Release, OnSessionMessage, nullptr, s};
    delivery::IntsMessage hello(delivery::kHello, {static_cast<int32_t>(GetCurrentProcessId())});
    s->Send(hello);
    return &s->callbacks;
}

DWORD WINAPI Watchdog(void*) {
    Sleep(delivery::kWorkerLifetimeMs);
    ExitProcess(3);
}

}  // namespace

int main() {
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    mainThread = GetCurrentThreadId();
    unsigned int channel = 1;
    GetCommandLineChannelID(GetCommandLineW(), &channel);
    if (!CreateServerChannel("dlvw", channel, Factory)) return 2;
    if (wcsstr(GetCommandLineW(), L"listener=1") != nullptr)
        modeSet = SetChannelDelivery(channel, WL_DELIVER_LISTENER_THREAD);
    InitServerByCommandLine(channel, GetCommandLineW());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyServerChannel(channel);
    return 0;
}
