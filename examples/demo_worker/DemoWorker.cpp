// demo_worker: the process that demo_host launches for each of its panels.
// It connects back to the host named on its command line, takes every
// session the host opens, and renders frames on a timer of its main thread,
// the thread that owns the library's channel and runs its message loop.
#include <windows.h>

#include <algorithm>
#include <vector>

#include <workerlink.h>

#include "DemoProtocol.h"
#include "WorkerSession.h"

namespace {

constexpr unsigned int kChannelID = 0;  // the host uses the same id
constexpr int kDefaultIntervalMs = 16;
// A worker that no host ever talks to goes away by itself.
constexpr UINT kLonelyTimeoutMs = 30000;

class Worker : public demo::SessionOwner {
public:
    static Worker& Instance() {
        static Worker worker;
        return worker;
    }

    ServerSessionCallbacks* CreateSession(ServerStubFuncs* funcs) {
        if (!funcs) return nullptr;
        hadSession_ = true;
        demo::WorkerSession* session = new demo::WorkerSession(funcs, this);
        sessions_.push_back(session);
        return session->Callbacks();
    }

    void OnSessionReleased(demo::WorkerSession* session) override {
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
        delete session;
    }

    void OnFrameIntervalChanged(int milliseconds) override {
        if (milliseconds == intervalMs_) return;
        intervalMs_ = milliseconds;
        StartFrameTimer();
    }

    void StartFrameTimer() {
        if (frameTimer_) KillTimer(nullptr, frameTimer_);
        frameTimer_ = SetTimer(nullptr, 0, static_cast<UINT>(intervalMs_), &FrameTimerProc);
    }

    void StartLonelyTimer() { lonelyTimer_ = SetTimer(nullptr, 0, kLonelyTimeoutMs, &LonelyTimerProc); }

    // Ends the sessions that are left (the host may still hold them).
    void CloseAll() {
        std::vector<demo::WorkerSession*> left = sessions_;
        for (demo::WorkerSession* session : left) session->Close();
    }

private:
    static void CALLBACK FrameTimerProc(HWND, UINT, UINT_PTR, DWORD) {
        Worker& self = Instance();
        // A frame may end a session; walk a copy.
        std::vector<demo::WorkerSession*> sessions = self.sessions_;
        for (demo::WorkerSession* session : sessions) {
            if (std::find(self.sessions_.begin(), self.sessions_.end(), session) !=
                self.sessions_.end())
                session->Tick();
        }
    }

    static void CALLBACK LonelyTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        if (!Instance().hadSession_) PostQuitMessage(3);
    }

    std::vector<demo::WorkerSession*> sessions_;
    int intervalMs_ = kDefaultIntervalMs;
    UINT_PTR frameTimer_ = 0;
    UINT_PTR lonelyTimer_ = 0;
    bool hadSession_ = false;
};

ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    return Worker::Instance().CreateSession(funcs);
}

bool StartedByHost(const wchar_t* commandLine) {
    return wcsstr(commandLine, L"destipc=") && wcsstr(commandLine, L"sid=");
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const wchar_t* commandLine = GetCommandLineW();
    // Started by hand rather than by demo_host: there is nobody to serve.
    if (!StartedByHost(commandLine)) return 2;
    if (!CreateServerChannel("demo_worker", kChannelID, &Factory)) return 1;
    if (wcsstr(commandLine, demo::kListenerArgument) &&
        !SetChannelDelivery(kChannelID, WL_DELIVER_LISTENER_THREAD))
        return 1;
    InitServerByCommandLine(kChannelID, commandLine);

    Worker& worker = Worker::Instance();
    worker.StartFrameTimer();
    worker.StartLonelyTimer();

    // Ends when the host asks this worker to quit or goes away.
    MSG msg;
    int exitCode = 0;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            exitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) {
            exitCode = 1;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    worker.CloseAll();
    DestroyServerChannel(kChannelID);
    return exitCode;
}
