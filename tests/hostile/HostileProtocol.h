// What the hostile worker and the test host agree on, beyond the library's
// own messages: application message ids, the worker's command-line items and
// the control block through which workers report what they saw.
//
// The host's launch puts SetServerAppConfig text bare on the worker command
// line; the tests use it for "ctl=<block> chan=<id> mode=<mode>" (and
// "victim=<group>" for attacks across groups). A group
// whose application name is "good" runs the well-behaved worker (linked to
// workerlink) whatever the mode.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace hostile {

// Application messages (the library keeps 4129..4138).
constexpr uint32_t kHelloID = 0x6001;       // W->H: uint32 pid, int32 host stub id, uint32 launch,
                                            // uint32 planned kill, string worker IPC name
constexpr uint32_t kDoneID = 0x6002;        // W->H: uint32 attack packets sent
constexpr uint32_t kFinishID = 0x6003;      // H->W: end the process now
constexpr uint32_t kPingID = 0x6004;        // H->W, synchronous: uint32 nonce; answer: uint32 nonce,
                                            // uint32 sessions the worker made, uint32 messages
                                            // it did not expect
constexpr uint32_t kEchoID = 0x6005;        // H->W: uint32 seq
constexpr uint32_t kEchoReplyID = 0x6006;   // W->H: uint32 seq
constexpr uint32_t kSeqID = 0x6007;         // H->W: uint32 seq, queued before a handshake
constexpr uint32_t kGoID = 0x6008;          // H->W: every queued request is ahead of this one
constexpr uint32_t kValueID = 0x6009;       // W->H: uint32 kind (kValueVariant, kValueDispParams),
                                            // then one such value
constexpr uint32_t kForgedID = 0x600A;      // W->H, aimed at a session of another group
constexpr uint32_t kFrameID = 0x600B;       // W->H: uint32 frame
constexpr uint32_t kSyncArmedID = 0x600C;   // W->H: the worker waits for a synchronous request
constexpr uint32_t kFloodID = 0x7300;       // W->H: uint32 seq, an id the library leaves to the host

constexpr uint32_t kValueVariant = 0;
constexpr uint32_t kValueDispParams = 1;

// Kill points, one letter per launch in ControlBlock::plan.
constexpr char kKillInHandshake = 'H';   // on 4129, before 4137
constexpr char kKillInSync = 'S';        // on a synchronous request, before answering
constexpr char kKillHoldingMutex = 'M';  // holding the bitmap mutex after 4138
constexpr char kKillMidFrame = 'F';      // part-way through writing a frame's rows
constexpr char kKillByHost = 'X';        // streams frames until the host kills it
constexpr char kSurvive = '-';           // serves until told to finish

// Group ids used by the tests.
constexpr uint32_t kGoodGroup = 1;      // the well-behaved worker, up for the whole run
constexpr uint32_t kAttackGroup = 2;    // one hostile worker per attack
constexpr uint32_t kHangGroup = 3;
constexpr uint32_t kPeerAttackGroup = 4;  // one hostile worker of the other width per attack
constexpr uint32_t kCrossGroup = 5;     // the attacker across groups
constexpr uint32_t kSilentGroup = 6;
constexpr uint32_t kFirstVictimGroup = 20;  // a fresh good worker per attack across groups
constexpr uint32_t kFirstKillGroup = 10;  // one group per chain of kills
constexpr uint32_t kFirstManyGroup = 40;  // groups that connect at once
constexpr uint32_t kStormGroup = 7;       // relaunched after each death

constexpr int kSlots = 32;        // groups are filed under groupID % kSlots
constexpr int kMaxSeq = 256;      // queued request numbers per slot
constexpr int kMaxLaunches = 32;  // plan letters per slot
constexpr int kMaxPids = 1024;

// A named file mapping created by the host test; workers open it by the
// "ctl=" name. Everything in it is written with interlocked operations.
struct ControlBlock {
    volatile LONG launches[kSlots];          // launches per slot
    volatile LONG seqSeen[kSlots][kMaxSeq];  // times each queued request arrived
    volatile LONG seqOrderErrors[kSlots];    // a queued request arrived after a later one
    volatile LONG killsReached[kSlots];      // workers that reached their kill point
    char plan[kSlots][kMaxLaunches];         // kill point of each launch; 0 = survive
    volatile LONG pidCount;
    volatile LONG pids[kMaxPids];            // every worker process started
    volatile LONG sessionsCreated[kSlots];   // the good worker's factory calls
    volatile LONG pidGroups[kMaxPids];       // the group of each pid in pids
    // Each pid's process creation time (FILETIME, low and high half): ids are
    // reused, by Wine too, and a later process may hold a dead worker's pid.
    volatile LONG pidStartLow[kMaxPids];
    volatile LONG pidStartHigh[kMaxPids];
};

// Mapped by workers of either width: LONGs and chars only.
static_assert(sizeof(LONG) == 4, "the control block's layout is the same in every width");

inline int SlotOf(uint32_t groupID) { return static_cast<int>(groupID % kSlots); }

}  // namespace hostile
