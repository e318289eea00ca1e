// The machine a benchmark measures on: as it is, pinned to two processors
// (a small machine), or beside one busy loop per processor (a busy one).
// Every figure and its baselines are taken under the same load, so their
// ratios stay comparable within a run.
#pragma once

#include <windows.h>

#include <string>

#include "ChildProcess.h"

namespace bench {

enum class MachineMode { kIdle, kPinned, kBusy };

// "idle", "pinned" or "busy".
bool ParseMachineMode(const std::wstring& text, MachineMode* mode);
const char* MachineModeName(MachineMode mode);

class MachineLoad {
public:
    MachineLoad() = default;
    // Ends the busy loops.
    ~MachineLoad() = default;
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    // Pinned: this process, and every process it starts from now on, runs on
    // the first two processors of its affinity. Busy: a child of `selfExe`
    // runs one busy loop per processor of this process's affinity until the
    // load goes (the executable's main must call RunBusyLoopsIfAsked). False
    // when the load cannot be set up.
    bool Apply(MachineMode mode, const std::wstring& selfExe);
    // "15 processors", "2 processors (pinned)", "15 processors beside 15 busy loops".
    std::string Describe() const;

private:
    MachineMode mode_ = MachineMode::kIdle;
    int loops_ = 0;
    ChildProcess busy_;
};

// Processors in this process's affinity mask.
int AffinityProcessors();

// The busy-loop child's side: true when the command line asks for it
// ("--busy-loops=N PARENT_PID"), after the loops have run until the parent
// ended; *exitCode is then the process's exit code.
bool RunBusyLoopsIfAsked(int argc, wchar_t** argv, int* exitCode);

}  // namespace bench
