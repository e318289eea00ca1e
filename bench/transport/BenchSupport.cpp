/*
 * Lets one executable play both the benchmark and its children. StartRole builds a command line
 * from the role, the processor last given to SetChildCpu and the role's arguments; in the new
 * process RunChildRole takes it apart in that same order. SetChildCpu must therefore come before
 * StartRole to have an effect.
 */
#include "BenchSupport.h"

#include <shellapi.h>

#include <cstdlib>
#include <cstring>

#include "MachineLoad.h"
#include "RawBaselines.h"
#include "TrelmRuns.h"

namespace bench {

namespace {

int gChildCpu = -1;

// Widens character by character, which is right for ASCII text only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

void PinThisThread(int cpu) {
    // A negative number or one past 31 leaves the affinity as it was.
    if (cpu >= 0 && cpu < 32) SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << cpu);
}

void SetChildCpu(int cpu) { gChildCpu = cpu; }

bool StartRole(ChildProcess& child, const std::string& role, const std::string& args) {
    return child.Start(SelfPath(), Widen("--child=" + role + " --cpu=" + std::to_string(gChildCpu) +
                                         " " + args));
}

bool RunChildRole(int argc, char** argv, int* exitCode) {
    // These two forms need wide arguments, so the command line is split again from its wide
    // original.
    if (argc >= 2 && (strcmp(argv[1], "--raw") == 0 || strncmp(argv[1], "--busy-loops=", 13) == 0)) {
        int wideCount = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
        if (wide == nullptr) {
            *exitCode = 96;
            return true;
        }
        if (!RunBusyLoopsIfAsked(wideCount, wide, exitCode)) *exitCode = RawChildMain(wideCount, wide);
        LocalFree(wide);
        return true;
    }
    // False tells main that this is no child and that it should carry on as the benchmark.
    if (argc < 2 || strncmp(argv[1], "--child=", 8) != 0) return false;
    const std::string role = argv[1] + 8;
    int first = 2;
    if (argc > 2 && strncmp(argv[2], "--cpu=", 6) == 0) {
        PinThisThread(atoi(argv[2] + 6));
        first = 3;
    }
    const std::vector<std::string> args(argv + first, argv + argc);
    *exitCode = role == "trelm" ? TrelmPeerChild(args) : 97;
    return true;
}

std::string RunName(const char* what) {
    return std::string("transport_bench_") + what + "_" + std::to_string(GetCurrentProcessId());
}

}  // namespace bench
