// The hostile worker's behaviours, chosen by "mode=" (or app="good").
#pragma once

#include <string>

#include "RawLink.h"

namespace hostile {

// A worker written against workerlink, as an application would write it.
int RunGoodWorker(const WorkerArgs& args, ControlBlock* control);

// Item-by-item attacks on the host; each completes the handshake first and
// ends with kDoneID. False for a mode that is not an attack.
bool RunAttack(const std::string& mode, RawSession& session);

// Attacks on the transport's limits (floods, links, half-sent packets,
// names taken first, a reader that crawls). False for a mode that is none.
bool RunLimitAttack(const std::string& mode, RawSession& session);

// Attacks on the transport's connects, send queues, limits and names
// (LinkAttacks.cpp); RunLinkChild is the role of their child processes,
// which have no session. False for a mode that is none.
bool RunLinkAttack(const std::string& mode, RawSession& session);
bool RunLinkChild(const WorkerArgs& args);
// Attacks on the host's window thread through its per-packet work (floods,
// bitmap sizes, repeated reports). False for a mode that is none.
bool RunWindowAttack(const std::string& mode, RawSession& session);

// Kill points and hung workers. False for a mode that is neither.
bool RunFault(const std::string& mode, RawSession& session, char plan);

// Ends the process at once, as a crash or an outside kill would.
[[noreturn]] void Die(RawSession& session);

}  // namespace hostile
