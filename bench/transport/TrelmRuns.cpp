/*
 * Measures the transport against a child process running TrelmPeerChild. The child reports its own
 * IPC name first, since the parent cannot address it before that; then come one-way streams,
 * synchronous round trips, an idle wait, paced packets and finally the killing of the child. Byte
 * 0 of a packet tells the peer what to do, and the peer's count of data packets lets the parent
 * check that none went missing. Any failed step returns early with ok still false.
 */
#include "TrelmRuns.h"

#include <cstdint>
#include <cstring>
#include <thread>

#include "Clock.h"
#include "TrelmIPC.h"

namespace bench {
namespace {

const uint32_t kChannel = 1;
const uint32_t kSmall = 64;
const uint32_t kLarge = 64 * 1024;
const DWORD kLongMs = 30000;

// Commands in byte 0 of each packet.
const char kData = 'P';
const char kFinal = 'F';   // answer with kDone and the count of data packets
const char kDone = 'D';
const char kReady = 'R';
const char kCpu = 'C';     // (sync) answer with the receiving thread's CPU seconds

// Looks for a packet before it waits, so one that is already queued is returned at once, and after
// each wait it looks again, whatever ended the wait. Null means the time ran out. The caller must
// destroy the packet.
SharePacket* NextPacket(TrelmChannel channel, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        // Unsigned subtraction stays correct when the tick count wraps. Passing on only the
        // remaining time keeps repeated wake-ups from stretching the timeout.
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) return nullptr;
        ChannelWaitForEvent(channel, timeoutMs - spent);
    }
}

// Sends `count` packets of `size` bytes and waits until the peer has them all.
bool Stream(TrelmChannel channel, const std::string& peer, uint32_t size, uint32_t count,
            double* seconds) {
    std::vector<unsigned char> packet(size, 0x11);
    packet[0] = kData;
    const double start = NowSeconds();
    for (uint32_t i = 0; i < count; ++i)
        if (!ChannelSendRequest(channel, peer.c_str(), packet.data(), size)) return false;
    // Marks the end of the stream; the peer answers with the number of data packets it has counted
    // since the last such mark.
    const char final = kFinal;
    if (!ChannelSendRequest(channel, peer.c_str(), &final, 1)) return false;
    // The clock stops only at the peer's answer, so the time covers delivery of the packets and
    // not just their queuing.
    SharePacket* done = NextPacket(channel, kLongMs);
    *seconds = NowSeconds() - start;
    // The answer is five bytes: the letter and a 32-bit count in the machine's own byte order.
    bool ok = done != nullptr && done->dataSize == 5 &&
              static_cast<const char*>(done->data)[0] == kDone;
    uint32_t received = 0;
    if (ok) memcpy(&received, static_cast<const char*>(done->data) + 1, 4);
    DestroySharePacket(done);
    return ok && received == count;
}

bool RoundTrips(TrelmChannel channel, const std::string& peer, uint32_t count) {
    // 'S' differs from kCpu, so the peer sends its plain 64-byte reply and not its CPU time.
    unsigned char request[kSmall] = {'S'};
    for (uint32_t i = 0; i < count; ++i) {
        SharePacket* response = nullptr;
        if (ChannelSendRequestSync(channel, peer.c_str(), request, kSmall, &response, kLongMs, 0,
                                   0) <= 0)
            return false;
        // Carries a byte of each response into the next request, so the response is really read
        // and the trips form a chain.
        request[1] = static_cast<const unsigned char*>(response->data)[1];
        DestroySharePacket(response);
    }
    return true;
}

double ThreadCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        // FILETIME counts units of 100 ns, ten million to the second, split over two 32-bit
        // halves.
        return ((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// The peer's receiving thread's CPU seconds so far; negative on failure.
double PeerCpuSeconds(TrelmChannel channel, const std::string& peer) {
    const char request = kCpu;
    SharePacket* response = nullptr;
    if (ChannelSendRequestSync(channel, peer.c_str(), &request, 1, &response, kLongMs, 0, 0) <= 0)
        return -1;
    double seconds = -1;
    // A response of another size leaves the -1 in place, which callers take as failure.
    if (response->dataSize == int32_t(sizeof(seconds))) memcpy(&seconds, response->data, sizeof(seconds));
    DestroySharePacket(response);
    return seconds;
}

// Packets one at a time, `gapUs` apart, for about `ms`: the share of one CPU
// that the peer's listener spends meanwhile.
double PacedCpuShare(TrelmChannel channel, const std::string& peer, unsigned gapUs, DWORD ms) {
    const double before = PeerCpuSeconds(channel, peer);
    if (before < 0) return -1;
    unsigned char packet[kSmall] = {kData};
    // 200 ms at a gap of 25 us gives 8000 packets, at 1000 us only 200.
    const uint32_t count = ms * 1000 / gapUs;
    const double start = NowSeconds();
    for (uint32_t i = 0; i < count; ++i) {
        // Due times count from the start and not from the previous send, so one late packet does
        // not delay all that follow. The spin that waits for them loads this process, while the
        // figure counts only the peer's thread.
        const double due = start + double(i) * gapUs / 1e6;
        while (NowSeconds() < due) YieldProcessor();
        if (!ChannelSendRequest(channel, peer.c_str(), packet, kSmall)) return -1;
    }
    const double after = PeerCpuSeconds(channel, peer);
    const double elapsed = NowSeconds() - start;
    // CPU seconds over wall seconds: 0.02 s spent in 0.2 s is a share of 0.1.
    return after < 0 ? -1 : (after - before) / elapsed;
}

}  // namespace

TrelmFigures RunTrelm(const Counts& counts) {
    TrelmFigures figures;
    if (!IPCStartup(RunName("trelm").c_str())) return figures;
    TrelmChannel channel = ChannelCreate(kChannel);
    if (channel == 0) return figures;
    ChildProcess child;
    // The child gets this side's IPC name as its argument, so that it knows where to report.
    if (!StartRole(child, "trelm", IPCGetName())) return figures;
    SharePacket* ready = NextPacket(channel, kLongMs);
    if (ready == nullptr || ready->dataSize < 2 ||
        static_cast<const char*>(ready->data)[0] != kReady)
        return figures;
    // The name follows the command byte without a terminator, so its length comes from the packet
    // size.
    const std::string peer(static_cast<const char*>(ready->data) + 1, size_t(ready->dataSize) - 1);
    DestroySharePacket(ready);

    double seconds = 0;
    // The first 1000 packets are a warm-up; the second call overwrites their time in `seconds`.
    // The large packets below follow the same pattern.
    if (!Stream(channel, peer, kSmall, 1000, &seconds) ||
        !Stream(channel, peer, kSmall, counts.smallPackets, &seconds))
        return figures;
    figures.smallPacketsPerSecond = counts.smallPackets / seconds;
    if (!Stream(channel, peer, kLarge, 64, &seconds) ||
        !Stream(channel, peer, kLarge, counts.largePackets, &seconds))
        return figures;
    figures.largeBytesPerSecond = double(counts.largePackets) * kLarge / seconds;
    if (!RoundTrips(channel, peer, 1000)) return figures;
    const double start = NowSeconds();
    if (!RoundTrips(channel, peer, counts.roundTrips)) return figures;
    figures.syncRoundTrip = (NowSeconds() - start) / counts.roundTrips;

    // An idle listener: waits that see nothing should cost no CPU.
    const DWORD idleMs = counts.smoke ? 100 : 300;
    double idleCpu = 0;
    // A thread of its own does the waiting, so its CPU time can be read apart from the work of the
    // main thread.
    std::thread idle([&] {
        const double cpu = ThreadCpuSeconds();
        const DWORD begin = GetTickCount();
        while (GetTickCount() - begin < idleMs) ChannelWaitForEvent(channel, 1000);
        idleCpu = ThreadCpuSeconds() - cpu;
    });
    idle.join();
    figures.idleCpuShare = idleCpu / (idleMs / 1000.0);
    // This has to stay behind the last Stream: the peer counts paced packets as data too, and no
    // final mark resets them, so a later Stream would get too high a count and fail.
    for (unsigned gap : kPacedGapsUs) {
        const double share = PacedCpuShare(channel, peer, gap, counts.smoke ? 20 : 200);
        if (share < 0) return figures;
        figures.pacedCpuShare.push_back(share);
    }

    // Taken before the kill, so the figure includes the termination itself.
    const double killed = NowSeconds();
    child.Kill();
    while (NowSeconds() - killed < kLongMs / 1000.0) {
        // Other wait results are passed over until the disconnect shows up or 30 seconds have
        // gone.
        if (ChannelWaitForEvent(channel, 1000) == TRELM_EVENT_DISCONNECT) {
            figures.disconnectMs = (NowSeconds() - killed) * 1000;
            break;
        }
    }
    ChannelDestroy(channel);
    IPCTryCleanup();
    // disconnectMs is still 0 if the notice never came, which fails the whole run.
    figures.ok = figures.disconnectMs > 0;
    return figures;
}

// Returns only when the setup fails, with a code for each step. After that it serves requests
// until the parent kills it.
int TrelmPeerChild(const std::vector<std::string>& args) {
    if (args.empty()) return 90;
    const std::string parent = args[0];
    if (!IPCStartup(("tbpeer_" + std::to_string(GetCurrentProcessId())).c_str())) return 91;
    TrelmChannel channel = ChannelCreate(kChannel);
    if (channel == 0) return 92;
    const std::string ready = std::string(1, kReady) + IPCGetName();
    if (!ChannelSendRequest(channel, parent.c_str(), ready.data(), uint32_t(ready.size())))
        return 93;
    uint32_t received = 0;
    unsigned char reply[kSmall] = {'A'};
    for (;;) {
        ChannelWaitForEvent(channel, 1000);
        // Empties the queue after each wait, whatever the wait returned, since one wake-up may
        // stand for several packets.
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            const char command = packet->dataSize > 0 ? static_cast<const char*>(packet->data)[0] : 0;
            // The request kind is tested before the data commands, so every synchronous request
            // gets an answer, tied to it by its serial.
            if (packet->requestKind == TRELM_REQUEST_SYNC && command == kCpu) {
                const double cpu = ThreadCpuSeconds();
                ChannelSendResponse(channel, parent.c_str(), &cpu, sizeof(cpu), packet->serial);
            } else if (packet->requestKind == TRELM_REQUEST_SYNC) {
                reply[1] = static_cast<unsigned char>(packet->serial);
                ChannelSendResponse(channel, parent.c_str(), reply, kSmall, packet->serial);
            } else if (command == kData) {
                ++received;
            } else if (command == kFinal) {
                unsigned char done[5] = {kDone};
                memcpy(done + 1, &received, 4);
                ChannelSendRequest(channel, parent.c_str(), done, 5);
                // Each stream is counted from zero, so the warm-up does not add to the measured
                // run.
                received = 0;
            }
            DestroySharePacket(packet);
        }
    }
}

}  // namespace bench
