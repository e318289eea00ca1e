#include "BenchSupport.h"

#include <cstdlib>
#include <cstring>

#include "Baselines.h"
#include "TrelmRuns.h"

namespace bench {

namespace {

int gChildCpu = -1;

}  // namespace

void PinThisThread(int cpu) {
    if (cpu >= 0 && cpu < 32) SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << cpu);
}

void SetChildCpu(int cpu) { gChildCpu = cpu; }

double Now() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

Child::~Child() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    CloseHandle(process_);
}

bool Child::Start(const std::string& role, const std::string& args) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\" --child=" + role + " --cpu=" +
                       std::to_string(gChildCpu) + " " + args;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    return true;
}

int Child::Wait(DWORD timeoutMs) {
    if (process_ == nullptr || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

void Child::Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
}

bool RunChildRole(int argc, char** argv, int* exitCode) {
    if (argc < 2 || strncmp(argv[1], "--child=", 8) != 0) return false;
    const std::string role = argv[1] + 8;
    int first = 2;
    if (argc > 2 && strncmp(argv[2], "--cpu=", 6) == 0) {
        PinThisThread(atoi(argv[2] + 6));
        first = 3;
    }
    const std::vector<std::string> args(argv + first, argv + argc);
    struct Role {
        const char* name;
        RoleMain main;
    } roles[] = {
        {"spin", SpinPongChild},   {"event", EventPongChild}, {"pipe", PipeSinkChild},
        {"ring", RingSinkChild},   {"trelm", TrelmPeerChild},
    };
    for (const Role& r : roles) {
        if (role == r.name) {
            *exitCode = r.main(args);
            return true;
        }
    }
    *exitCode = 97;
    return true;
}

std::string RunName(const char* what) {
    return std::string("transport_bench_") + what + "_" + std::to_string(GetCurrentProcessId());
}

}  // namespace bench
