/*
 * Puts the machine under a chosen load, by narrowing this process's affinity mask or by running a
 * child that only burns processor time. Apply starts that child with the number of loops and this
 * process's id on its command line; in the child, RunBusyLoopsIfAsked reads both, starts the
 * threads and waits on the parent's handle. gSpinning is the flag that the child's threads share,
 * and clearing it ends them.
 */
#include "MachineLoad.h"

#include <stdlib.h>
#include <wchar.h>

#include <atomic>

namespace bench {
namespace {

const wchar_t kBusyOption[] = L"--busy-loops=";
const DWORD kBusyStartMs = 10000;

int CountBits(DWORD_PTR mask) {
    int count = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, so the count is 3.
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

std::atomic<bool> gSpinning{true};

DWORD WINAPI BusyLoop(void*) {
    volatile uint32_t sink = 0;
    while (gSpinning.load(std::memory_order_relaxed)) sink = sink + 1;
    return 0;
}

}  // namespace

bool ParseMachineMode(const std::wstring& text, MachineMode* mode) {
    if (text == L"idle") *mode = MachineMode::kIdle;
    else if (text == L"pinned") *mode = MachineMode::kPinned;
    else if (text == L"busy") *mode = MachineMode::kBusy;
    else return false;
    return true;
}

const char* MachineModeName(MachineMode mode) {
    switch (mode) {
    case MachineMode::kPinned: return "pinned";
    case MachineMode::kBusy: return "busy";
    default: return "idle";
    }
}

int AffinityProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    return CountBits(process);
}

bool MachineLoad::Apply(MachineMode mode, const std::wstring& selfExe) {
    mode_ = mode;
    if (mode == MachineMode::kPinned) {
        DWORD_PTR process = 0, system = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
        DWORD_PTR two = 0;
        // Collects the two lowest set bits: a mask of 11110100 gives 00010100. The bit becomes 0
        // once it is shifted out at the top, so a process with a single processor leaves the loop
        // with one bit and Apply fails.
        for (DWORD_PTR bit = 1; bit != 0 && CountBits(two) < 2; bit <<= 1)
            if ((process & bit) != 0) two |= bit;
        return CountBits(two) == 2 && SetProcessAffinityMask(GetCurrentProcess(), two) != 0;
    }
    if (mode == MachineMode::kBusy) {
        loops_ = AffinityProcessors();
        wchar_t args[64];
        swprintf(args, 64, L"%ls%d %lu", kBusyOption, loops_,
                 static_cast<unsigned long>(GetCurrentProcessId()));
        if (!busy_.Start(selfExe, args)) return false;
        // Under way once the loops have used some processor time.
        const ULONGLONG deadline = GetTickCount64() + kBusyStartMs;
        // Wait(0) gives -1 while the child runs, so a child that ended early stops the loop at
        // once and Apply fails.
        while (GetTickCount64() < deadline && busy_.Wait(0) == -1) {
            FILETIME created, exited, kernel, user;
            if (GetProcessTimes(busy_.Handle(), &created, &exited, &kernel, &user) &&
                (user.dwLowDateTime | user.dwHighDateTime) != 0)
                return true;
            Sleep(1);
        }
        return false;
    }
    return true;
}

std::string MachineLoad::Describe() const {
    const std::string processors = std::to_string(AffinityProcessors()) + " processors";
    if (mode_ == MachineMode::kPinned) return processors + " (pinned)";
    if (mode_ == MachineMode::kBusy)
        return processors + " beside " + std::to_string(loops_) + " busy loops";
    return processors;
}

bool RunBusyLoopsIfAsked(int argc, wchar_t** argv, int* exitCode) {
    const size_t prefix = wcslen(kBusyOption);
    if (argc < 3 || wcsncmp(argv[1], kBusyOption, prefix) != 0) return false;
    const int loops = _wtoi(argv[1] + prefix);
    const DWORD parentPid = static_cast<DWORD>(wcstoul(argv[2], nullptr, 10));
    // SYNCHRONIZE is all that waiting for the parent's end needs.
    wl::ScopedHandle parent(OpenProcess(SYNCHRONIZE, FALSE, parentPid));
    if (!parent || loops < 1 || loops > 1024) {
        *exitCode = 2;
        return true;
    }
    for (int i = 0; i < loops; ++i) {
        // Closing the handle at the end of each pass does not stop the thread.
        wl::ScopedHandle thread(CreateThread(nullptr, 0, &BusyLoop, nullptr, 0, nullptr));
    }
    WaitForSingleObject(parent.Get(), INFINITE);
    gSpinning = false;
    *exitCode = 0;
    return true;
}

}  // namespace bench
