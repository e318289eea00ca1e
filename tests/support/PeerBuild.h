// The other architecture's build of this tree, for the tests of mixed pairs:
// a 64-bit host with a 32-bit worker and the reverse. CTest hands every test
// the peer build's bin folder relative to this one (WL_PEER_BIN, from the
// WL_PEER_BUILD cache entry); a host names a worker there by that relative
// path, as an application names a worker in a folder beside its own.
#pragma once

#include <string>

namespace wltest {

// The pointer width of this process: 32 or 64.
constexpr int kSelfBits = int(sizeof(void*) * 8);

// Which build a test's worker comes from.
enum class WorkerBuild { Same, Peer };

// True when the environment names a peer build.
bool HasPeerBuild();
// `exe` as a host stub names it: itself for the same build, and the path
// through the peer's bin folder (relative to this executable's folder) for
// the peer build; empty when there is no peer build.
std::wstring WorkerExe(WorkerBuild build, const std::wstring& exe);
// The pointer width of a worker from `build`.
int WorkerBits(WorkerBuild build);
// "same" or "peer", for test names and messages.
const char* BuildName(WorkerBuild build);

}  // namespace wltest

// In a test whose worker comes from the peer build: skips the test when
// there is none.
#define WL_SKIP_WITHOUT_PEER(build)                                                    \
    do {                                                                               \
        if ((build) == ::wltest::WorkerBuild::Peer && !::wltest::HasPeerBuild()) {     \
            GTEST_SKIP() << "no peer build (configure with -DWL_PEER_BUILD=<the other " \
                            "architecture's build tree>)";                             \
        }                                                                              \
    } while (0)
