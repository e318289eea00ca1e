// What the transport benchmark's measurements share: the clock, the child
// process that plays the other side, and the roles it can play.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Seconds on the performance counter.
double Now();

// Iteration counts of one round: full rounds take a fraction of a second per
// figure; smoke runs only prove that every measurement works.
struct Counts {
    bool smoke;
    uint32_t roundTrips;
    uint32_t eventTrips;
    uint32_t smallPackets;
    uint32_t largePackets;
    uint32_t pipeMessages;
    uint32_t copies;
};

// A child process running this executable in a role: "--child=ROLE args".
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::string& role, const std::string& args);
    // Exit code, or -1 if it does not end within `timeoutMs`.
    int Wait(DWORD timeoutMs);
    void Kill();
    DWORD Id() const { return pid_; }

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

using RoleMain = int (*)(const std::vector<std::string>& args);

// Optionally, both sides of every two-process figure run on fixed
// processors, so that each baseline and the transport meet the same cache
// topology: the distance between two cores decides more than the code does.
// On a machine that others use, fixed processors may be busy ones, so by
// default the system places them. `cpu` < 0 leaves placement to the system.
void PinThisThread(int cpu);
void SetChildCpu(int cpu);

// The role named by "--child=ROLE" in the command line, if any.
bool RunChildRole(int argc, char** argv, int* exitCode);

// A unique name for this run's kernel objects.
std::string RunName(const char* what);

}  // namespace bench
