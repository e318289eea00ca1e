// The worker's side of the attacks: this process plays a host that speaks
// raw TrelmIPC to an ordinary workerlink worker, with malformed packets, a
// flood and half-sent packets. The worker must stay up, keep answering and
// hold bounded memory.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "TrelmIPC.h"
#include "host/HostHarness.h"
#include "support/ChildProcess.h"
#include "worker/RawLink.h"
#include "worker/WireLink.h"

namespace hostile {
namespace {

// Runs one real worker process against a host channel driven by hand, so that the test controls
// every byte the worker receives. RawHost must launch the worker and complete the handshake before
// anything is sent, because that exchange supplies the worker's link name and the session's stub
// number that later frames are addressed with. Incoming packets are copied into Received and
// matched by destination and message id. The test then goes through noise, flood and half-sent
// packets on the same worker, pinging after each stage to show that it still answers.
constexpr uint16_t kRawChannel = 11;
constexpr uint32_t kRawGroup = 77;
// OpenSession accepts a completion only when it is addressed to this number, which it sent in the
// init frame.
constexpr int32_t kHostStub = 4242;
constexpr size_t kMiB = 1u << 20;

// Widens char by char with no code page conversion, so only ASCII text comes through unchanged.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A received packet's bytes and its 32-bit fields.
struct Received {
    std::vector<uint8_t> bytes;
    // A field that does not lie wholly inside the packet reads as 0: in a 10-byte packet Int(8)
    // would need 12 bytes. Matchers can therefore be run on packets of any length.
    int32_t Int(size_t offset) const {
        int32_t value = 0;
        if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    }
    int32_t Dest() const { return Int(0); }
    uint32_t MessageID() const { return static_cast<uint32_t>(Int(8)); }
};

std::wstring WorkerPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    // The + 1 keeps the trailing backslash. With no backslash at all, npos + 1 wraps to 0 and the
    // bare file name is left.
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + kWorkerExe;
}

size_t PrivateBytesOf(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return 0;
    // PrivateUsage can be reported as zero even though the call succeeded; the commit charge in
    // PagefileUsage then stands in for it.
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

// A host channel made by hand: the worker connects back to it as to any host.
class RawHost {
public:
    RawHost() : channel_(ChannelCreate(kRawChannel)) {}
    // This body runs before the members are destroyed, so the channel goes first and worker_ after
    // it.
    ~RawHost() {
        if (channel_ != 0) ChannelDestroy(channel_);
    }
    bool Ok() const { return channel_ != 0; }

    bool Launch() {
        // destipc and chan tell the worker where to connect back, so this process's IPC name must
        // already be set when the line is built.
        const std::wstring line = L"\"" + WorkerPath() + L"\" app=\"good\" ctl=" +
                                  Widen(Host::Get().ControlName()) + L" chan=" +
                                  std::to_wstring(kRawChannel) + L" mode=good destipc=\"" +
                                  Widen(IPCGetName()) + L"\" sid=16777216 groupid=" +
                                  std::to_wstring(kRawGroup);
        return worker_.StartCommand(line);
    }

    // The worker's 4136, then the session: 4129 from our stub, its 4137.
    bool Handshake() {
        Received up;
        if (!Next(&up, 30000, [](const Received& p) {
                return p.Dest() == kChannelDest && p.MessageID() == kMsgInitProcessComplete;
            }))
            return false;
        uint32_t length = static_cast<uint32_t>(up.Int(12));
        // The order of these tests matters: a negative length has become a huge unsigned value and
        // is refused by the upper bound before 16 + length could wrap. A name of 20 bytes needs a
        // packet of at least 36.
        if (length == 0 || length >= TRELM_NAME_BUFFER || up.bytes.size() < 16 + length) return false;
        workerName_.assign(reinterpret_cast<const char*>(up.bytes.data() + 16), length);
        return OpenSession();
    }

    // A session of our stub with a new worker stub.
    bool OpenSession() {
        Frame init;
        init.I32(0).U32(kRawGroup).U32(kMsgInitSession).I32(kHostStub);
        if (!Send(init)) return false;
        Received complete;
        if (!Next(&complete, 10000, [](const Received& p) {
                return p.Dest() == kHostStub && p.MessageID() == kMsgInitSessionComplete;
            }))
            return false;
        // Replaces the stub of any earlier session; Message() uses the new one from here on, while
        // frames built before still carry the old.
        workerStub_ = complete.Int(12);
        return true;
    }

    bool Send(const Frame& frame) {
        return ChannelSendRequest(channel_, workerName_.c_str(), frame.Data().data(),
                                  static_cast<uint32_t>(frame.Size())) != 0;
    }
    bool SendRaw(const void* data, uint32_t size) {
        return ChannelSendRequest(channel_, workerName_.c_str(), data, size) != 0;
    }
    Frame Message(uint32_t id) const {
        Frame frame;
        frame.I32(workerStub_).U32(kRawGroup).U32(id);
        return frame;
    }

    // A synchronous ping of the worker's session; its time in *ms.
    bool Ping(uint32_t nonce, DWORD* ms = nullptr) {
        Frame request = Message(kPingID);
        request.U32(nonce);
        SharePacket* response = nullptr;
        const DWORD start = GetTickCount();
        const int result = ChannelSendRequestSync(channel_, workerName_.c_str(),
                                                  request.Data().data(),
                                                  static_cast<uint32_t>(request.Size()), &response,
                                                  3000, 0, 0);
        // Written for failed pings too, so the caller can time those as well.
        if (ms != nullptr) *ms = GetTickCount() - start;
        bool ok = false;
        if (result > 0 && response != nullptr && response->dataSize >= 12) {
            uint32_t answered = 0;
            std::memcpy(&answered, static_cast<const uint8_t*>(response->data) + 8, 4);
            // An answer counts only if it carries this call's nonce, so a reply to another ping is
            // a failure.
            ok = answered == nonce;
        }
        DestroySharePacket(response);
        return ok;
    }

    // Takes what has arrived, keeping nothing.
    void Discard() {
        while (SharePacket* packet = ChannelGetRecvPacket(channel_)) DestroySharePacket(packet);
    }

    bool WorkerAlive() { return worker_.Wait(0) == -1; }
    HANDLE WorkerProcess() const { return worker_.Handle(); }
    const std::string& WorkerName() const { return workerName_; }

private:
    template <class Match>
    bool Next(Received* out, DWORD timeoutMs, Match match) {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < timeoutMs) {
            while (SharePacket* raw = ChannelGetRecvPacket(channel_)) {
                Received packet;
                if (raw->dataSize > 0) {
                    const uint8_t* p = static_cast<const uint8_t*>(raw->data);
                    // Constructed, not assigned: GCC 12 at -O3 warns (nonnull)
                    // about assigning into an empty vector.
                    packet.bytes = std::vector<uint8_t>(p, p + raw->dataSize);
                }
                DestroySharePacket(raw);
                if (match(packet)) {
                    *out = std::move(packet);
                    return true;
                }
            }
            ChannelWaitForEvent(channel_, 50);
        }
        return false;
    }

    TrelmChannel channel_;
    wltest::ChildProcess worker_;
    std::string workerName_;
    int32_t workerStub_ = 0;
};

TEST(HostileHost, TheWorkerSurvivesMalformedPacketsAFloodAndHalfSentPackets) {
    Host::Get();  // names this process's IPC instance
    RawHost host;
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(host.Launch());
    ASSERT_TRUE(host.Handshake()) << "the worker did not connect to the raw host";
    ASSERT_TRUE(host.Ping(1));

    // Every length up to 64 bytes of random contents; headers that name
    // other sessions and groups; each library id with random fields (but
    // the channel's quit, which a host may send).
    Random random(99);
    for (uint32_t length = 0; length <= 64; ++length) {
        // One spare byte keeps data() pointing at real storage when length is 0.
        std::vector<uint8_t> bytes(length + 1);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random.Next());
        host.SendRaw(bytes.data(), length);
    }
    const int32_t dests[] = {0, -1, 5, 0x40000000, INT32_MIN};
    const uint32_t groups[] = {kRawGroup, kRawGroup + 1, 0xFFFFFFFFu};
    const uint32_t ids[] = {kMsgInitSession,         kMsgDestroySession, kMsgHostValues,
                            kMsgResize,              kMsgInitProcessComplete,
                            kMsgInitSessionComplete, kMsgBitmapUpdate,   0x7000};
    // 5 destinations, 3 groups and 8 ids make 120 frames.
    for (int32_t dest : dests) {
        for (uint32_t group : groups) {
            for (uint32_t id : ids) {
                Frame frame;
                frame.I32(dest).U32(group).U32(id);
                // The count is drawn once, before the loop; a draw of zero sends the bare 12-byte
                // header.
                for (uint32_t i = random.Below(12); i > 0; --i) frame.U32(random.Next());
                host.Send(frame);
            }
        }
    }
    // These frames name the live stub, so the ids reach the real session instead of an unknown
    // destination.
    for (uint32_t id : ids) {
        Frame frame = host.Message(id);
        for (uint32_t i = random.Below(12); i > 0; --i) frame.U32(random.Next());
        host.Send(frame);
    }
    host.Discard();
    // The noise may have ended our session (4130) or re-pointed it: a new one.
    ASSERT_TRUE(host.OpenSession()) << "the worker takes no session after malformed packets";
    EXPECT_TRUE(host.Ping(2)) << "the worker stopped answering after malformed packets";

    // A flood of small one-way packets to its session, pinged throughout.
    DWORD worstPing = 0;
    int pingFailures = 0;
    const DWORD start = GetTickCount();
    uint32_t sent = 0;
    while (GetTickCount() - start < 2000) {
        // The two seconds are checked only between bursts of 2000, and each burst is followed by
        // one ping.
        for (int i = 0; i < 2000; ++i)
            if (host.Send(host.Message(0x7100).U32(i))) ++sent;
        DWORD ms = 0;
        // The nonce moves on with the accepted packets: 3000 after a first burst accepted in full,
        // 5000 after a second.
        if (!host.Ping(1000 + sent, &ms)) ++pingFailures;
        if (ms > worstPing) worstPing = ms;
        host.Discard();
    }
    EXPECT_EQ(0, pingFailures);
    EXPECT_LT(worstPing, 1500u) << "the flood held the worker's window thread";

    // First fragments announcing 16 MiB, then nothing, on every link it lets
    // us have.
    const size_t before = PrivateBytesOf(host.WorkerProcess());
    std::vector<std::unique_ptr<WireLink>> links;
    std::vector<unsigned char> fragment(1024, 0x33);
    int started = 0;
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<WireLink> link(new WireLink());
        if (link->Open(host.WorkerName(), kRawChannel, IPCGetName())) {
            // The record carries 1024 bytes but announces TRELM_MAX_PACKET in total, and no
            // further fragment follows.
            const trelm::RecordHeader header = {uint32_t(fragment.size()),
                                                trelm::kKindOneWay | trelm::kFlagFirst, 0,
                                                TRELM_MAX_PACKET};
            link->Put(header, fragment.data());
            ++started;
        }
        // Keeps the link objects alive through the ping and the memory reading below.
        links.push_back(std::move(link));
    }
    // A link may be refused, but without at least one half-sent packet the memory check would
    // prove nothing.
    EXPECT_GE(started, 1);
    EXPECT_TRUE(host.Ping(3));
    const size_t during = PrivateBytesOf(host.WorkerProcess());
    // Room for one full 16 MiB buffer but not for two: if each of four links reserved its
    // announced size, growth would be 64 MiB.
    EXPECT_LT(during, before + 24 * kMiB) << started << " half-sent packets";

    EXPECT_TRUE(host.WorkerAlive());
    // Taking the smaller value first makes a shrinking worker show +0 instead of a wrapped
    // unsigned number; the shift by 10 turns bytes into KiB.
    Figure("hostile host: worker answered after noise; %u flood packets, worst ping %lu ms; "
           "%d half-sent packets of 16 MiB, worker private bytes +%zu KiB",
           sent, static_cast<unsigned long>(worstPing), started,
           (during - std::min(during, before)) >> 10);
}

}  // namespace
}  // namespace hostile
