// bench_path_worker: the worker that bench_path_host's library launches for
// each group, and the child of the raw baselines ("--raw ...").
#include <windows.h>
#include <shellapi.h>

#include <wchar.h>

#include <algorithm>
#include <vector>

#include <workerlink.h>

#include "BenchSession.h"
#include "PathProtocol.h"
#include "RawBaselines.h"

namespace {

const unsigned int kChannelID = 0;  // the host uses the same id

// Owns the sessions of this process, from CreateSession until OnSessionReleased deletes them.
class Worker : public pathbench::WorkerProcess {
public:
    // The factory callback carries no context pointer, so it finds the worker here.
    static Worker& Instance() {
        static Worker worker;
        return worker;
    }

    // The callbacks belong to the new session and end with it. Without a function table no session
    // is made.
    ServerSessionCallbacks* CreateSession(ServerStubFuncs* funcs) {
        if (!funcs) return nullptr;
        pathbench::BenchSession* session = new pathbench::BenchSession(funcs, this);
        sessions_.push_back(session);
        return session->Callbacks();
    }

    // Deletes the session, so the caller must not touch it afterwards.
    void OnSessionReleased(pathbench::BenchSession* session) override {
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
        delete session;
    }

    void CloseAll() {
        // Works on a copy: closing a session can lead to OnSessionReleased, which erases from
        // sessions_ and would upset a loop over it.
        std::vector<pathbench::BenchSession*> left = sessions_;
        for (pathbench::BenchSession* session : left) session->Close();
    }

private:
    std::vector<pathbench::BenchSession*> sessions_;
};

ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    return Worker::Instance().CreateSession(funcs);
}

int RunLibraryWorker(const wchar_t* commandLine) {
    if (!CreateServerChannel("pathwork", kChannelID, &Factory)) return 1;
    // The delivery mode is chosen after the channel exists and before the command line starts it.
    if (wcsstr(commandLine, pathbench::kListenerArgument) &&
        !SetChannelDelivery(kChannelID, WL_DELIVER_LISTENER_THREAD))
        return 1;
    InitServerByCommandLine(kChannelID, commandLine);
    // Ends when the host asks this worker to quit or goes away.
    MSG msg;
    int exitCode = 0;
    for (;;) {
        // GetMessageW gives 0 for WM_QUIT but -1 for an error, so a plain truth test would go on
        // dispatching after a failure.
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            exitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) {
            exitCode = 1;
            break;
        }
        DispatchMessageW(&msg);
    }
    // Sessions go first, while the channel they run on still exists.
    Worker::Instance().CloseAll();
    DestroyServerChannel(kChannelID);
    return exitCode;
}

}  // namespace

int main() {
    const wchar_t* commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    if (!argv) return 2;
    int code;
    if (argc > 1 && wcscmp(argv[1], L"--raw") == 0) {
        code = bench::RawChildMain(argc, argv);
    } else if (wcsstr(commandLine, L"destipc=") && wcsstr(commandLine, L"sid=")) {
        code = RunLibraryWorker(commandLine);
    } else {
        code = 2;  // started by hand: nobody to serve
    }
    // One block holds the array and its strings, so it is freed once, after RawChildMain has read
    // them.
    LocalFree(argv);
    return code;
}
