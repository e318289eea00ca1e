/*
 * Resolves a worker's path and pointer width for either build, reading WL_PEER_BIN afresh on each
 * lookup.
 */
#include "support/PeerBuild.h"

#include <windows.h>

#include <string>

namespace wltest {
namespace {

std::wstring PeerBin() {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"WL_PEER_BIN", buf, MAX_PATH);
    // Zero means unset or empty; a value too long for the buffer returns the size needed, so both
    // count as no peer.
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring dir(buf, n);
    for (wchar_t& c : dir)
        if (c == L'/') c = L'\\';
    if (dir.back() != L'\\') dir += L'\\';
    return dir;
}

}  // namespace

bool HasPeerBuild() { return !PeerBin().empty(); }

std::wstring WorkerExe(WorkerBuild build, const std::wstring& exe) {
    if (build == WorkerBuild::Same) return exe;
    const std::wstring dir = PeerBin();
    return dir.empty() ? std::wstring() : dir + exe;
}

int WorkerBits(WorkerBuild build) {
    // 32 + 64 = 96, so a 64-bit process gets 32 and a 32-bit one 64.
    return build == WorkerBuild::Same ? kSelfBits : 96 - kSelfBits;
}

const char* BuildName(WorkerBuild build) { return build == WorkerBuild::Same ? "same" : "peer"; }

}  // namespace wltest
