/*
 * Times plain ways of passing data between two processes, as baselines. RunRaw creates the named
 * shared block, and a pipe or TrelmIPC channel if the kind needs one, starts a child with the
 * run's numbers on its command line, waits for its ready event and then drives the host's half of
 * the exchange. RawChildMain reads the same numbers in the child, opens the block by name and runs
 * the matching half. Block size, slot layout and number of rounds are worked out separately on
 * both sides, so a change to one half needs the same change in the other.
 */
#include "RawBaselines.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>

#include "ChildProcess.h"
#include "Clock.h"
#include "RawChannel.h"
#include "TraceMarks.h"
#include "TrelmIPC.h"
#include "common/ScopedHandle.h"

namespace bench {
namespace {

// Bounds a single blocking wait, not a run: many rounds may take far longer together.
const DWORD kWaitMs = 10000;
// Budget for a whole run of a spinning loop, counted from just before the loop; SpinUntil is what
// checks it.
const ULONGLONG kChildDeadlineMs = 60000;
const uint32_t kSlotAlign = 64;
// With packets of up to 64 bytes this gives 1048576 / 64 = 16384 slots.
const uint32_t kRingMinBytes = 1u << 20;
const DWORD kPipeBuffer = 65536;

// Indexed by the numeric value of RawKind, like kKindLabels below, so both tables must keep the
// enum's order and kKindCount its length. These wide names also travel on the child's command
// line, where RawChildMain turns them back into a kind.
const wchar_t* const kKindNames[] = {L"event", L"soaw",    L"spin",      L"pipe",     L"ring",
                                     L"picture", L"message", L"trelmsync", L"trelmpair"};
const char* const kKindLabels[] = {"event",   "soaw",    "spin",      "pipe",     "ring",
                                   "picture", "message", "trelmsync", "trelmpair"};
const int kKindCount = 9;
// The transport channel of the TrelmIPC baselines, on both sides: clear of
// the ids the benchmarks' library channels use.
const uint32_t kTrelmChannelID = 61;
// Posted to a thread, not a window; wParam carries the round number, by which WaitPosted tells a
// fresh message from a stale one.
const UINT kPingMessage = WM_APP + 0x51;
const UINT kPongMessage = WM_APP + 0x52;

// Rounds up to a multiple of 64: sizes 1 to 64 take 64 bytes, 65 takes 128.
uint32_t SlotBytes(uint32_t packetSize) { return (packetSize + kSlotAlign - 1) / kSlotAlign * kSlotAlign; }

// Four bytes a pixel, widened before multiplying so that large sizes do not overflow an int; 1920
// x 1080 gives 8294400.
uint64_t PictureBytes(const RawRun& run) { return uint64_t(run.width) * uint64_t(run.height) * 4; }

// These kinds share one layout, the packet in the first slot and the answer in the second, and one
// pair of loops.
bool IsPingPong(RawKind kind) {
    return kind == RawKind::kEvent || kind == RawKind::kSignalAndWait || kind == RawKind::kSpin ||
           kind == RawKind::kMessage;
}

bool IsTrelm(RawKind kind) { return kind == RawKind::kTrelmSync || kind == RawKind::kTrelmPair; }

// Anything outside ASCII becomes '?'. The base names made by RunRaw are plain ASCII, so host and
// child arrive at the same IPC name.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// The next packet on `channel`, waiting as a listener waits; null when none
// comes within kWaitMs of the last event.
SharePacket* NextPacket(TrelmChannel channel) {
    for (;;) {
        // The queue is looked at before each wait, so a packet that is already there is taken
        // without waiting; after a timeout it is looked at one last time.
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        if (ChannelWaitForEvent(channel, kWaitMs) == TRELM_EVENT_TIMEOUT)
            return ChannelGetRecvPacket(channel);
    }
}

// Waits for the posted message `wanted` with `sequence`, as a window thread
// waits (the calling thread's queue, any other message dispatched); false
// when `peer` has ended without posting it or nothing comes for kWaitMs.
bool WaitPosted(UINT wanted, uint32_t sequence, HANDLE peer) {
    bool peerGone = false;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Thread messages have no window. One with the wanted id but another sequence is
            // dropped, not dispatched.
            if (msg.hwnd == nullptr && msg.message == wanted) {
                if (static_cast<uint32_t>(msg.wParam) == sequence) return true;
                continue;
            }
            DispatchMessageW(&msg);
        }
        if (peerGone) return false;
        const DWORD woke = MsgWaitForMultipleObjects(peer ? 1 : 0, &peer, FALSE, kWaitMs, QS_ALLINPUT);
        // New input is reported as the index after the last handle: WAIT_OBJECT_0 + 1 with a peer,
        // WAIT_OBJECT_0 itself without one. That is why the peer test below checks for null first.
        if (woke == WAIT_OBJECT_0 + (peer ? 1 : 0)) continue;
        // The peer may have posted its last message just before it ended:
        // the queue is looked at once more.
        if (peer == nullptr || woke != WAIT_OBJECT_0) return false;
        peerGone = true;
    }
}

// Both sides derive the block's size from the run, never from the block.
uint32_t DataBytesFor(const RawRun& run) {
    const uint32_t slot = SlotBytes(run.packetSize);
    if (IsPingPong(run.kind)) return 2 * slot;
    // Two slots at least, even for packets larger than the minimum: a packet of 1 MiB gets a ring
    // of 2 MiB.
    if (run.kind == RawKind::kRing) return std::max(kRingMinBytes, 2 * slot);
    // The cast loses nothing, since both callers reject a picture over 256 MiB through
    // ValidPicture first.
    if (run.kind == RawKind::kPicture) return static_cast<uint32_t>(PictureBytes(run));
    // The pipe and TrelmIPC kinds carry their packets elsewhere and use the block for its events.
    return 0;
}

// The signs are tested before PictureBytes, which would turn a negative size into a huge unsigned
// one. The rectangle must be non-empty and lie inside the picture; CopyRows relies on this and
// checks nothing itself.
bool ValidPicture(const RawRun& run) {
    const RECT& r = run.rect;
    return run.width > 0 && run.height > 0 && PictureBytes(run) <= (256u << 20) && r.left >= 0 &&
           r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= run.width &&
           r.bottom <= run.height;
}

// Copies the rows of `rect` between two pictures of the run's size.
void CopyRows(const RawRun& run, unsigned char* to, const unsigned char* from) {
    // For a picture 1920 wide and the rectangle 512, 256, 768, 512 the stride is 7680 bytes, a row
    // is 256 * 4 = 1024 bytes, and the first one starts at 256 * 7680 + 512 * 4 = 1968128.
    const size_t stride = size_t(run.width) * 4;
    const size_t rowBytes = size_t(run.rect.right - run.rect.left) * 4;
    for (LONG y = run.rect.top; y < run.rect.bottom; ++y) {
        const size_t at = size_t(y) * stride + size_t(run.rect.left) * 4;
        memcpy(to + at, from + at, rowBytes);
    }
}

std::wstring MappingName(const std::wstring& base) { return L"Local\\" + base; }
std::wstring PipeName(const std::wstring& base) { return L"\\\\.\\pipe\\" + base; }

// Spins until `ready` holds, checking now and then that the other side is
// still there (`peer` signalled means it ended) and that time is left.
template <class Ready>
bool SpinUntil(Ready ready, HANDLE peer, ULONGLONG deadline) {
    // The kernel is asked once in 65536 spins, which keeps the loop quick to notice the change it
    // waits for. The deadline is an absolute GetTickCount64 value; with a null peer it is the sole
    // way out besides success.
    uint32_t spins = 0;
    while (!ready()) {
        CpuRelax();
        if ((++spins & 0xFFFF) == 0) {
            if (peer && WaitForSingleObject(peer, 0) == WAIT_OBJECT_0) return false;
            if (GetTickCount64() > deadline) return false;
        }
    }
    return true;
}

// The event comes first because the lowest signalled index is reported: if the peer set the event
// and then ended, this still succeeds. A null peer leaves the event alone to wait for; a timeout
// counts as failure.
bool WaitOrPeerGone(HANDLE event, HANDLE peer) {
    HANDLE handles[2] = {event, peer};
    return WaitForMultipleObjects(peer ? 2 : 1, handles, FALSE, kWaitMs) == WAIT_OBJECT_0;
}

// Turns rounds into samples: the warm-up is skipped, then each full batch gives one sample, its
// time divided by the batch size. With warmup 2 and batch 3 the clock starts at round 2 and stops
// at round 4, and the next batch starts at round 5. The batch must not be 0, and the run must
// outlive the clock.
class SampleClock {
public:
    SampleClock(const RawRun& run, std::vector<double>* samples) : run_(run), samples_(samples) {}
    void Begin(uint32_t i) {
        if (i >= run_.warmup && (i - run_.warmup) % run_.batch == 0) start_ = Now();
    }
    void End(uint32_t i) {
        if (i >= run_.warmup && (i - run_.warmup) % run_.batch == run_.batch - 1)
            samples_->push_back(TicksToUs(Now() - start_) / run_.batch);
    }

private:
    const RawRun& run_;
    std::vector<double>* samples_;
    int64_t start_ = 0;
};

bool HostPingPong(const RawRun& run, RawChannel& channel, HANDLE child, RawResult* result) {
    const uint32_t size = run.packetSize;
    const uint32_t slot = SlotBytes(size);
    unsigned char* out = channel.Data();
    unsigned char* back = channel.Data() + slot;
    RawControl* control = channel.Control();
    std::vector<unsigned char> packet(size, 0x5A), received(size);
    // One sample covers a whole batch, so count 200, batch 10 and warmup 20 make 2020 rounds. The
    // child computes the same total and leaves its loop after it.
    const uint32_t total = run.warmup + run.count * run.batch;
    SampleClock clock(run, &result->samplesUs);
    result->samplesUs.reserve(run.count);
    const ULONGLONG deadline = GetTickCount64() + kChildDeadlineMs;

    const DWORD childPid = GetProcessId(child);
    for (uint32_t i = 0; i < total; ++i) {
        // The mark comes after the warm-up, so the trace counts just the rounds that are sampled.
        if (run.traceName && i == run.warmup) TraceMark(true, run.traceName, total - run.warmup, childPid);
        clock.Begin(i);
        // The packet has to be in place before the child is signalled. This copy and the one out
        // of the answer slot lie inside the timed part, as a real sender and receiver would need
        // them.
        memcpy(out, packet.data(), size);
        switch (run.kind) {
        case RawKind::kEvent:
            SetEvent(channel.Event(RawChannel::kPing));
            if (!WaitOrPeerGone(channel.Event(RawChannel::kPong), child)) return false;
            break;
        case RawKind::kMessage:
            if (!PostThreadMessageW(control->childThread.load(), kPingMessage, i, 0) ||
                !WaitPosted(kPongMessage, i, child))
                return false;
            break;
        case RawKind::kSignalAndWait:
            // Signals and waits in one call, which can watch a single object; a child that has
            // ended is therefore noticed through the timeout.
            if (SignalObjectAndWait(channel.Event(RawChannel::kPing), channel.Event(RawChannel::kPong),
                                    kWaitMs, FALSE) != WAIT_OBJECT_0)
                return false;
            break;
        default:
            // The release store publishes the packet copied above to the child's acquire load.
            // Rounds are numbered from 1 here, so 0 can mean that nothing has been sent.
            control->forward.store(i + 1, std::memory_order_release);
            if (!SpinUntil([&] { return control->backward.load(std::memory_order_acquire) == i + 1; },
                           child, deadline))
                return false;
            break;
        }
        memcpy(received.data(), back, size);
        clock.End(i);
    }
    if (run.traceName) TraceMark(false, run.traceName, total - run.warmup, childPid);
    return true;
}

// `peer`: the child's IPC name.
bool HostTrelm(const RawRun& run, TrelmChannel channel, const std::string& peer, HANDLE child,
               RawResult* result) {
    std::vector<unsigned char> packet(run.packetSize, 0x5A);
    const uint32_t total = run.warmup + run.count * run.batch;
    SampleClock clock(run, &result->samplesUs);
    result->samplesUs.reserve(run.count);
    const DWORD childPid = GetProcessId(child);
    for (uint32_t i = 0; i < total; ++i) {
        if (run.traceName && i == run.warmup) TraceMark(true, run.traceName, total - run.warmup, childPid);
        // Sleeps before the round's clock starts, so with a batch of 1 the pause stays out of the
        // sample.
        if (run.pauseMs != 0) Sleep(run.pauseMs);
        clock.Begin(i);
        SharePacket* back = nullptr;
        if (run.kind == RawKind::kTrelmSync) {
            // The reply comes back through the last-but-three argument, within the same call; a
            // result of 0 or less ends the run.
            if (ChannelSendRequestSync(channel, peer.c_str(), packet.data(), run.packetSize, &back, kWaitMs, 0,
                                       0) <= 0)
                return false;
        } else {
            // The pair kind sends an ordinary request and gets the answer as another ordinary
            // request, picked up from the channel's queue.
            if (ChannelSendRequest(channel, peer.c_str(), packet.data(), run.packetSize) == 0) return false;
            back = NextPacket(channel);
            if (back == nullptr) return false;
        }
        // The reply is owned here. Giving it back is part of the timed round.
        DestroySharePacket(back);
        clock.End(i);
    }
    if (run.traceName) TraceMark(false, run.traceName, total - run.warmup, childPid);
    return true;
}

bool WriteAll(HANDLE pipe, const unsigned char* data, uint32_t size) {
    while (size > 0) {
        // WriteFile may take less than it was offered, so the rest is offered again. Success with
        // 0 bytes counts as failure, or the loop might not end.
        DWORD written = 0;
        if (!WriteFile(pipe, data, size, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

bool HostPipe(const RawRun& run, HANDLE pipe, RawChannel& channel, HANDLE child, RawResult* result) {
    // The child opens the pipe before it reports ready, so it is normally connected by now and the
    // call fails with ERROR_PIPE_CONNECTED, which is success here.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return false;
    std::vector<unsigned char> packet(run.packetSize, 0x5A);
    if (run.traceName) TraceMark(true, run.traceName, run.count, GetProcessId(child));
    const int64_t start = Now();
    for (uint32_t i = 0; i < run.count; ++i)
        if (!WriteAll(pipe, packet.data(), run.packetSize)) return false;
    // The clock runs on until the child has read the last byte; stopping after the last write
    // would leave out what still sits in the pipe's buffer.
    if (!WaitOrPeerGone(channel.Event(RawChannel::kDone), child)) return false;
    result->elapsedUs = TicksToUs(Now() - start);
    if (run.traceName) TraceMark(false, run.traceName, run.count, GetProcessId(child));
    return true;
}

bool HostRing(const RawRun& run, RawChannel& channel, HANDLE child, RawResult* result) {
    const uint32_t size = run.packetSize;
    const uint32_t slot = SlotBytes(size);
    const uint32_t slots = channel.DataBytes() / slot;
    RawControl* control = channel.Control();
    std::vector<unsigned char> packet(size, 0x5A);
    const ULONGLONG deadline = GetTickCount64() + kChildDeadlineMs;

    const int64_t start = Now();
    for (uint32_t i = 0; i < run.count; ++i) {
        // The difference is the number of packets the child has not yet copied out, and stays
        // right if the counters wrap, being unsigned. With 4 slots, i = 5 and backward = 1 there
        // are 4 waiting, so the ring is full until backward reaches 2.
        if (!SpinUntil([&] { return i - control->backward.load(std::memory_order_acquire) < slots; },
                       child, deadline))
            return false;
        memcpy(channel.Data() + (i % slots) * slot, packet.data(), size);
        // Published after the copy, so the child cannot see the count before the bytes.
        control->forward.store(i + 1, std::memory_order_release);
    }
    // Waits for the child's last copy, so the elapsed time covers receiving as well as sending.
    if (!SpinUntil([&] { return control->done.load(std::memory_order_acquire) != 0; }, child, deadline))
        return false;
    result->elapsedUs = TicksToUs(Now() - start);
    return true;
}

bool HostPicture(const RawRun& run, RawChannel& channel, HANDLE child, RawResult* result) {
    std::vector<unsigned char> picture(PictureBytes(run), 3);
    RawControl* control = channel.Control();
    const uint32_t total = run.warmup + run.count;
    const DWORD childPid = GetProcessId(child);
    for (uint32_t i = 0; i < total; ++i) {
        if (run.traceName && i == run.warmup) TraceMark(true, run.traceName, run.count, childPid);
        // Here the ping asks for a picture and the pong says it is in the block, so one picture is
        // under way at a time.
        SetEvent(channel.Event(RawChannel::kPing));
        if (!WaitOrPeerGone(channel.Event(RawChannel::kPong), child)) return false;
        const int64_t woke = Now();
        CopyRows(run, picture.data(), channel.Data());
        const int64_t copied = Now();
        // Warm-up rounds do all the work but leave no sample.
        if (i < run.warmup) continue;
        // Stamps from both processes can be subtracted because they share the performance counter.
        // If the child copies from tick 100 to 130 and the host wakes at 150 and finishes at 175,
        // the sample is 75 ticks, the child's copy 30, the host's 25, and the other 20 are the
        // handover.
        result->samplesUs.push_back(TicksToUs(copied - control->stamps[0]));
        result->childCopyUs.push_back(TicksToUs(control->stamps[1] - control->stamps[0]));
        result->hostCopyUs.push_back(TicksToUs(copied - woke));
    }
    if (run.traceName) TraceMark(false, run.traceName, run.count, childPid);
    return true;
}

// --- The child's side ------------------------------------------------------

int ChildPingPong(const RawRun& run, RawChannel& channel) {
    const uint32_t size = run.packetSize;
    const uint32_t slot = SlotBytes(size);
    unsigned char* in = channel.Data();
    unsigned char* back = channel.Data() + slot;
    RawControl* control = channel.Control();
    std::vector<unsigned char> local(size);
    const uint32_t total = run.warmup + run.count * run.batch;
    const ULONGLONG deadline = GetTickCount64() + kChildDeadlineMs;
    HANDLE ping = channel.Event(RawChannel::kPing);
    HANDLE pong = channel.Event(RawChannel::kPong);

    if (run.kind == RawKind::kMessage) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
        // The thread id and the queue must exist before the ready event below: the host posts to
        // this thread as soon as it sees the event, and posting to a thread without a queue fails.
        control->childThread.store(GetCurrentThreadId());
    }
    SetEvent(channel.Event(RawChannel::kReady));
    // The first ping is taken ahead of the loop, because later ones are consumed by the
    // SignalObjectAndWait that answers the round before.
    if (run.kind == RawKind::kSignalAndWait && WaitForSingleObject(ping, kWaitMs) != WAIT_OBJECT_0)
        return 3;
    for (uint32_t i = 0; i < total; ++i) {
        switch (run.kind) {
        case RawKind::kEvent:
            if (WaitForSingleObject(ping, kWaitMs) != WAIT_OBJECT_0) return 3;
            break;
        case RawKind::kMessage:
            if (!WaitPosted(kPingMessage, i, nullptr)) return 3;
            break;
        case RawKind::kSpin:
            if (!SpinUntil([&] { return control->forward.load(std::memory_order_acquire) == i + 1; },
                           nullptr, deadline))
                return 3;
            break;
        // Nothing to wait for: the signal-and-wait kind already holds this round's ping.
        default:
            break;
        }
        // In through a private buffer and out again, so with the host's two copies a round trip
        // costs four, as between two processes that keep their own data.
        memcpy(local.data(), in, size);
        memcpy(back, local.data(), size);
        switch (run.kind) {
        case RawKind::kEvent:
            SetEvent(pong);
            break;
        case RawKind::kMessage:
            if (!PostThreadMessageW(control->hostThread.load(), kPongMessage, i, 0)) return 3;
            break;
        case RawKind::kSignalAndWait:
            // No ping follows the last round, so waiting for one would run into the timeout. With
            // 3 rounds there is one wait before the loop and two in it.
            if (i + 1 == total) {
                SetEvent(pong);
            } else if (SignalObjectAndWait(pong, ping, kWaitMs, FALSE) != WAIT_OBJECT_0) {
                return 3;
            }
            break;
        default:
            control->backward.store(i + 1, std::memory_order_release);
            break;
        }
    }
    return 0;
}

// Answers every packet as a channel's listener would: woken by
// ChannelWaitForEvent, it takes what waits and sends each back to its sender.
int ChildTrelm(const RawRun& run, const std::wstring& base, RawChannel& channel) {
    // This is the name the host addresses its requests to, since RunRaw passes the same narrowed
    // base as the peer.
    if (!IPCStartup(Narrow(base).c_str())) return 4;
    const TrelmChannel trelm = ChannelCreate(kTrelmChannelID);
    if (trelm == 0) return 4;
    // Set after the channel exists, so that the host's first request finds it.
    SetEvent(channel.Event(RawChannel::kReady));
    const uint32_t total = run.warmup + run.count * run.batch;
    int code = 0;
    for (uint32_t i = 0; i < total && code == 0; ++i) {
        SharePacket* packet = NextPacket(trelm);
        if (packet == nullptr) {
            code = 3;
            break;
        }
        const char* sender = SharePacketGetSender(packet);
        // A negative size is treated as an empty packet, since the cast would make it huge.
        const uint32_t size = static_cast<uint32_t>(packet->dataSize > 0 ? packet->dataSize : 0);
        // A synchronous request is answered under its own serial, which ties the response to the
        // waiting call; any other goes back as a plain request.
        const int sent = packet->requestKind == TRELM_REQUEST_SYNC
                             ? ChannelSendResponse(trelm, sender, packet->data, size, packet->serial)
                             : ChannelSendRequest(trelm, sender, packet->data, size);
        if (sent == 0) code = 3;
        // Freed after the send, which still reads packet->data.
        DestroySharePacket(packet);
    }
    // The last answer is on its way before the channel goes.
    WaitForSingleObject(channel.Event(RawChannel::kDone), kWaitMs);
    ChannelDestroy(trelm);
    return code;
}

int ChildPipe(const RawRun& run, const std::wstring& base, RawChannel& channel) {
    wl::ScopedHandle pipe(CreateFileW(PipeName(base).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      0, nullptr));
    if (!pipe) return 4;
    // Reporting ready after the open tells the host that the pipe's other end is held.
    SetEvent(channel.Event(RawChannel::kReady));
    const uint64_t total = uint64_t(run.count) * run.packetSize;
    std::vector<unsigned char> buffer(kPipeBuffer);
    uint64_t got = 0;
    // The pipe is a byte stream and a read may span several packets or part of one, so bytes are
    // counted, in 64 bits, rather than packets.
    while (got < total) {
        DWORD read = 0;
        if (!ReadFile(pipe.Get(), buffer.data(), kPipeBuffer, &read, nullptr) || read == 0) return 3;
        got += read;
    }
    SetEvent(channel.Event(RawChannel::kDone));
    return 0;
}

int ChildRing(const RawRun& run, RawChannel& channel) {
    const uint32_t size = run.packetSize;
    const uint32_t slot = SlotBytes(size);
    const uint32_t slots = channel.DataBytes() / slot;
    RawControl* control = channel.Control();
    std::vector<unsigned char> local(size);
    const ULONGLONG deadline = GetTickCount64() + kChildDeadlineMs;
    unsigned checksum = 0;

    SetEvent(channel.Event(RawChannel::kReady));
    for (uint32_t i = 0; i < run.count; ++i) {
        // Packet i is complete once forward exceeds i; it may already be well ahead, as the host
        // fills free slots without waiting for each answer.
        if (!SpinUntil([&] { return control->forward.load(std::memory_order_acquire) > i; }, nullptr,
                       deadline))
            return 3;
        memcpy(local.data(), channel.Data() + (i % slots) * slot, size);
        checksum += local[size - 1];
        // Hands the slot back to the host, so it must come after the copy, or the bytes could be
        // overwritten while they are read.
        control->backward.store(i + 1, std::memory_order_release);
    }
    control->pad2[0] = checksum;  // keeps the copies observable
    control->done.store(1, std::memory_order_release);
    return 0;
}

int ChildPicture(const RawRun& run, RawChannel& channel) {
    std::vector<unsigned char> picture(PictureBytes(run), 1);
    RawControl* control = channel.Control();
    const uint32_t total = run.warmup + run.count;
    SetEvent(channel.Event(RawChannel::kReady));
    for (uint32_t i = 0; i < total; ++i) {
        if (WaitForSingleObject(channel.Event(RawChannel::kPing), kWaitMs) != WAIT_OBJECT_0) return 3;
        // Changes the first byte of the rectangle, so that successive pictures differ.
        picture[size_t(run.rect.top) * run.width * 4 + size_t(run.rect.left) * 4] = static_cast<unsigned char>(i);
        // Taken after the ping has arrived, so the sample leaves out the request's own way here.
        control->stamps[0] = Now();
        CopyRows(run, channel.Data(), picture.data());
        control->stamps[1] = Now();
        // Both stamps are written before this, and the host reads them after waiting for it.
        SetEvent(channel.Event(RawChannel::kPong));
    }
    return 0;
}

// The whole text must be a number: an empty string or "12x" fails and leaves *out as it was.
bool ParseUnsigned(const wchar_t* text, uint32_t* out) {
    wchar_t* end = nullptr;
    unsigned long value = wcstoul(text, &end, 10);
    if (end == text || *end != 0) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

const char* RawKindName(RawKind kind) { return kKindLabels[static_cast<int>(kind)]; }

RawResult RunRaw(const RawRun& run, const std::wstring& childExe) {
    RawResult result;
    static LONG serial = 0;
    wchar_t base[64];
    // Process id and serial together keep the names of the block and the pipe apart between
    // processes and between runs of one process.
    swprintf(base, 64, L"pathbench_raw_%lu_%ld", GetCurrentProcessId(), InterlockedIncrement(&serial));

    // Checked before anything is created: a batch of 0 would divide by zero in SampleClock, and a
    // packet size of 0 would give slots of no size.
    if (run.packetSize < 1 || run.count < 1 || run.batch < 1 ||
        (run.kind == RawKind::kPicture && !ValidPicture(run))) {
        result.error = "bad run";
        return result;
    }
    RawChannel channel;
    // The block, and the pipe below, must exist before the child starts, since it opens them by
    // name.
    if (!channel.Create(MappingName(base), DataBytesFor(run))) {
        result.error = "cannot create the shared block";
        return result;
    }
    wl::ScopedHandle pipe;
    if (run.kind == RawKind::kPipe) {
        pipe.Reset(CreateNamedPipeW(PipeName(base).c_str(), PIPE_ACCESS_OUTBOUND,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBuffer,
                                    kPipeBuffer, 0, nullptr));
        if (!pipe) {
            result.error = "cannot create the pipe";
            return result;
        }
    }

    wchar_t args[256];
    // The order is the one RawChildMain reads as argv[1] to argv[7], for example "--raw event
    // pathbench_raw_1234_1 200 64 1 20" for 200 samples of 64 bytes, batch 1, warmup 20. The trace
    // name and the pause stay behind, as the child has no use for them.
    swprintf(args, 256, L"--raw %ls %ls %u %u %u %u", kKindNames[static_cast<int>(run.kind)], base,
             run.count, run.packetSize, run.batch, run.warmup);
    std::wstring arguments = args;
    if (run.kind == RawKind::kPicture) {
        // These become argv[8] to argv[13]; the leading space parts them from the warm-up count.
        swprintf(args, 256, L" %d %d %ld %ld %ld %ld", run.width, run.height, run.rect.left, run.rect.top,
                 run.rect.right, run.rect.bottom);
        arguments += args;
    }
    if (run.kind == RawKind::kMessage) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue the child posts to
        // Must be the thread that later runs HostPingPong, because WaitPosted reads the calling
        // thread's queue.
        channel.Control()->hostThread.store(GetCurrentThreadId());
    }
    // The TrelmIPC baselines use a transport channel of their own beside the
    // library's, in this process's IPC instance (named here if no library
    // channel has named it).
    TrelmChannel trelm = 0;
    if (IsTrelm(run.kind)) {
        if (!IPCIsActive()) {
            char own[40];
            snprintf(own, sizeof own, "pathbench_host_%lu", GetCurrentProcessId());
            IPCStartup(own);
        }
        trelm = ChannelCreate(kTrelmChannelID);
        if (trelm == 0) {
            result.error = "cannot open the TrelmIPC channel";
            return result;
        }
    }
    ChildProcess child;
    if (!child.Start(childExe, arguments)) {
        if (trelm != 0) ChannelDestroy(trelm);
        result.error = "cannot start the child";
        return result;
    }

    // Watching the process as well ends the wait early if the child exits before it is ready.
    if (!WaitOrPeerGone(channel.Event(RawChannel::kReady), child.Handle())) {
        result.error = "the child did not come up";
    } else {
        bool ran = false;
        if (IsPingPong(run.kind)) ran = HostPingPong(run, channel, child.Handle(), &result);
        else if (IsTrelm(run.kind)) ran = HostTrelm(run, trelm, Narrow(base), child.Handle(), &result);
        else if (run.kind == RawKind::kPipe) ran = HostPipe(run, pipe.Get(), channel, child.Handle(), &result);
        else if (run.kind == RawKind::kPicture) ran = HostPicture(run, channel, child.Handle(), &result);
        else ran = HostRing(run, channel, child.Handle(), &result);
        if (!ran) result.error = "the run broke off";
    }

    // Releases ChildTrelm from its final wait, after a broken run too. The host's channel is kept
    // until the child has ended or the wait has run out.
    if (trelm != 0) SetEvent(channel.Event(RawChannel::kDone));
    const int exitCode = child.Wait(kWaitMs);
    if (trelm != 0) ChannelDestroy(trelm);
    // A child that does not end in time gives -1 and counts as failed. An earlier error is kept,
    // as it lies nearer to the cause.
    if (result.error.empty() && exitCode != 0) result.error = "the child failed";
    result.ok = result.error.empty();
    return result;
}

// Exit codes: 2 for a bad command line, 4 when the block, pipe or channel cannot be opened, 3 when
// an exchange fails or times out, 0 when all rounds were done.
int RawChildMain(int argc, wchar_t** argv) {
    if (argc < 8 || wcscmp(argv[1], L"--raw") != 0) return 2;
    RawRun run;
    int kind = -1;
    for (int i = 0; i < kKindCount; ++i)
        if (wcscmp(argv[2], kKindNames[i]) == 0) kind = i;
    if (kind < 0) return 2;
    run.kind = static_cast<RawKind>(kind);
    const std::wstring base = argv[3];
    if (!ParseUnsigned(argv[4], &run.count) || !ParseUnsigned(argv[5], &run.packetSize) ||
        !ParseUnsigned(argv[6], &run.batch) || !ParseUnsigned(argv[7], &run.warmup) ||
        run.packetSize < 1 || run.batch < 1)
        return 2;
    if (run.kind == RawKind::kPicture) {
        if (argc < 14) return 2;
        run.width = _wtoi(argv[8]);
        run.height = _wtoi(argv[9]);
        run.rect = {_wtoi(argv[10]), _wtoi(argv[11]), _wtoi(argv[12]), _wtoi(argv[13])};
        // Tested again on this side, since the block size and the row copies below depend on it.
        if (!ValidPicture(run)) return 2;
    }

    RawChannel channel;
    // The size comes from the parsed run, through the same function as in the host, so the two
    // agree as long as the arguments do.
    if (!channel.Open(MappingName(base), DataBytesFor(run))) return 4;
    if (IsPingPong(run.kind)) return ChildPingPong(run, channel);
    if (IsTrelm(run.kind)) return ChildTrelm(run, base, channel);
    if (run.kind == RawKind::kPipe) return ChildPipe(run, base, channel);
    if (run.kind == RawKind::kPicture) return ChildPicture(run, channel);
    return ChildRing(run, channel);
}

// The picture's size and rectangle, the trace name and the pause keep their defaults; a caller
// sets them afterwards if the kind needs them.
RawRun MakeRawRun(RawKind kind, uint32_t packetSize, uint32_t count, uint32_t batch,
                  uint32_t warmup) {
    RawRun run;
    run.kind = kind;
    run.packetSize = packetSize;
    run.count = count;
    run.batch = batch;
    run.warmup = warmup;
    return run;
}

}  // namespace bench
