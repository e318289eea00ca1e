// What the transport benchmark's measurements share beside the bench support
// library: the iteration counts and the child roles of this executable.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace bench {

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

// Starts this executable as `child` in a role: "--child=ROLE --cpu=N args".
bool StartRole(ChildProcess& child, const std::string& role, const std::string& args);

// Optionally, both sides of the transport's figures run on fixed
// processors, so that they meet the same cache topology: the distance
// between two cores decides more than the code does. On a machine that
// others use, fixed processors may be busy ones, so by default the system
// places them. `cpu` < 0 leaves placement to the system.
void PinThisThread(int cpu);
void SetChildCpu(int cpu);

// Runs the child role that the command line names ("--child=ROLE", or a raw
// baseline's "--raw ..."), if any.
bool RunChildRole(int argc, char** argv, int* exitCode);

// A unique name for this run's kernel objects.
std::string RunName(const char* what);

}  // namespace bench
