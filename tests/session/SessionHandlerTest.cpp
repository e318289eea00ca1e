#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestChannel.h"
#include "common/LogLimit.h"
#include "common/ScopedHandle.h"
#include "manager/ChannelManager.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"
#include "support/ChildProcess.h"
#include "workerlink/serialize.h"

using wltest::ChildArg;
using wltest::PumpFor;
using wltest::RecordingHandler;
using wltest::TestChannel;

namespace {

constexpr uint16_t kSessionChannel = 20;
constexpr uint32_t kGroup = 1;
constexpr int32_t kRaceCount = 2000;

// Test message ids (the library's own are 4129 and up).
enum : int32_t {
    kQueued = 1,        // three of them, made before the handshake
    kRace = 5,          // sent from another thread across the handshake
    kWorkerQueued = 11,  // made by the worker before it answered
    kDouble = 20,       // sync: answered with value * 2, twice
    kSlow = 22,         // sync: answered once the host sets --release=, or after 5 s
    kReport = 40,       // sync: answered with what the worker saw
    kQuit = 50,
};

class ValueMessage : public IPCMessage {
public:
    ValueMessage(int32_t id, int32_t value) : id_(id), value_(value) {}
    bool Write(void* handle) override {
        WriteSerialize(handle, id_);
        return WriteSerialize(handle, value_);
    }

private:
    int32_t id_;
    int32_t value_;
};

// --- The worker end, in a child process --------------------------------

struct WorkerSide {
    std::vector<int32_t> queuedValues;  // values of kQueued, in arrival order
    int32_t raceReceived = 0;
    bool raceInOrder = true;
    int handlersMade = 0;
    bool firstResponse = false;
    bool secondResponse = false;
    bool quit = false;
    RecordingHandler* handler = nullptr;
    HANDLE release = nullptr;
};

void Respond(RecordingHandler& handler, const std::vector<int32_t>& values) {
    wl::SerializeStream body;
    for (int32_t v : values) wl::WriteInt32(body, v);
    handler.SendResponse(&body, handler.GetRequestSerial());
}

bool OnWorkerMessage(WorkerSide& side, uint32_t id, wl::SerializeStream& stream) {
    const int32_t value = wl::ReadInt32(stream);
    RecordingHandler& h = *side.handler;
    switch (id) {
    case kQueued:
        side.queuedValues.push_back(value);
        break;
    case kRace:
        side.raceInOrder &= value == side.raceReceived;
        ++side.raceReceived;
        break;
    case kDouble: {
        wl::SerializeStream body;
        wl::WriteInt32(body, value * 2);
        side.firstResponse = h.SendResponse(&body, h.GetRequestSerial());
        side.secondResponse = h.SendResponse(&body, h.GetRequestSerial());
        break;
    }
    case kSlow:
        // Held for less than the host's second request waits, so that a
        // second request that went out would be answered in its time.
        WaitForSingleObject(side.release, 5000);
        Respond(h, {value});
        break;
    case kReport: {
        std::vector<int32_t> report = {side.raceReceived, side.raceInOrder ? 1 : 0,
                                       side.handlersMade, side.firstResponse ? 1 : 0,
                                       side.secondResponse ? 1 : 0,
                                       static_cast<int32_t>(h.GetDestID()),
                                       static_cast<int32_t>(side.queuedValues.size())};
        report.insert(report.end(), side.queuedValues.begin(), side.queuedValues.end());
        Respond(h, report);
        break;
    }
    case kQuit:
        side.quit = true;
        break;
    default:
        break;
    }
    return true;
}

// Creates a handler for the first packet of a session, as the worker channel
// does, which queues two requests before it learns its peer.
WL_CHILD_MAIN(session_worker) {
    TestChannel* channel = new TestChannel();
    channel->Init("wk", kSessionChannel);
    wl::ChannelManager::Instance().AddChannel(kSessionChannel, channel);
    channel->SetPeer(kGroup, ChildArg(argc, argv, L"--peer="));
    WorkerSide side;
    wl::ScopedHandle release(OpenEventW(SYNCHRONIZE, FALSE,
                                        wltest::Widen(ChildArg(argc, argv, L"--release=")).c_str()));
    if (release.Get() == nullptr) return 4;
    side.release = release.Get();
    channel->createHandler = [&](uint32_t groupID, uint32_t) -> wl::SessionHandler* {
        ++side.handlersMade;
        RecordingHandler* h = new RecordingHandler(kSessionChannel, groupID);
        side.handler = h;
        h->onMessage = [&side](uint32_t id, wl::SerializeStream& s) {
            return OnWorkerMessage(side, id, s);
        };
        ValueMessage first(kWorkerQueued, static_cast<int32_t>(h->GetID()));
        ValueMessage second(kWorkerQueued + 1, 0);
        if (h->SendRequest(&first) || h->SendRequest(&second)) return nullptr;  // must queue
        return h;
    };
    const std::vector<int32_t> ready = {static_cast<int32_t>(wltest::kChannelDest),
                                        static_cast<int32_t>(kGroup), 4136};
    if (!channel->SendRequest(kGroup, ready.data(), 12)) return 2;
    if (!WL_PUMP_UNTIL(side.quit, 60000)) return 3;
    wl::ChannelManager::Instance().DestroyChannel(kSessionChannel);
    delete side.handler;
    return 0;
}

// Sends kRaceCount one-way requests from another thread while the handshake
// runs on the window thread.
struct RaceSender {
    RecordingHandler* handler;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int queued = 0;

    static DWORD WINAPI Run(void* argument) {
        RaceSender* self = static_cast<RaceSender*>(argument);
        for (int32_t i = 0; i < kRaceCount; ++i) {
            ValueMessage m(kRace, i);
            if (!self->handler->SendRequest(&m)) ++self->queued;
            if (i == 10) SetEvent(self->started);
            if (i % 64 == 0) Sleep(1);
        }
        return 0;
    }
};

struct SlowSync {
    RecordingHandler* handler;
    bool result = false;
    int32_t value = 0;

    static DWORD WINAPI Run(void* argument) {
        SlowSync* self = static_cast<SlowSync*>(argument);
        ValueMessage m(kSlow, 9);
        wl::SerializeStream reply;
        self->result = self->handler->SendRequestSync(&m, 10000, &reply);
        self->value = wl::ReadInt32(reply);
        return 0;
    }
};

TEST(SessionHandler, HandshakeRequestsResponsesAndPeerLossAcrossProcesses) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    TestChannel* channel = new TestChannel();
    channel->Init(wltest::UniqueName("ho"), kSessionChannel);
    ASSERT_TRUE(manager.AddChannel(kSessionChannel, channel));
    RecordingHandler host(kSessionChannel, kGroup);
    channel->AddHandler(&host);

    // Before the handshake: one-way requests queue, the rest is refused.
    for (int32_t i = 0; i < 3; ++i) {
        ValueMessage m(kQueued, 101 + i);
        EXPECT_FALSE(host.SendRequest(&m));
    }
    ValueMessage early(kDouble, 1);
    wl::SerializeStream unused;
    EXPECT_FALSE(host.SendRequestSync(&early, 1000, &unused));
    EXPECT_FALSE(host.InSyncRequest());
    wl::SerializeStream body;
    EXPECT_FALSE(host.SendResponse(&body, 0));
    EXPECT_FALSE(host.SendRequest(nullptr));

    // Holds the worker's answer to kSlow until the host has tried a second
    // request meanwhile.
    const std::string releaseName = wltest::UniqueName("slow");
    wl::ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, wltest::Widen(releaseName).c_str()));
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("session_worker", wltest::Widen("--peer=" + channel->GetIPCName() +
                                                            " --release=" + releaseName)));
    ASSERT_TRUE(WL_PUMP_UNTIL(!channel->channelPackets.empty(), 20000));
    channel->SetPeer(kGroup, "wk_" + std::to_string(child.Id()));

    RaceSender race;
    race.handler = &host;
    HANDLE raceThread = CreateThread(nullptr, 0, &RaceSender::Run, &race, 0, nullptr);
    WaitForSingleObject(race.started, 5000);
    host.InitSession();
    ASSERT_TRUE(WL_PUMP_UNTIL(host.IsInitialized(), 20000));
    WaitForSingleObject(raceThread, 20000);
    CloseHandle(raceThread);
    CloseHandle(race.started);
    EXPECT_GT(race.queued, 0) << "no request raced the handshake";

    // The worker's queued requests came before its answer, addressed to us.
    ASSERT_GE(host.received.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(kWorkerQueued), host.received[0].messageID);
    EXPECT_EQ(static_cast<uint32_t>(kWorkerQueued + 1), host.received[1].messageID);
    EXPECT_FALSE(host.received[0].initialized);
    EXPECT_FALSE(host.received[1].initialized);
    EXPECT_NE(0u, host.GetDestID());

    // Synchronous request; the responder's body comes first in a fresh reply.
    ValueMessage twice(kDouble, 21);
    wl::SerializeStream reply;
    ASSERT_TRUE(host.SendRequestSync(&twice, 10000, &reply));
    EXPECT_EQ(42, wl::ReadInt32(reply));
    EXPECT_FALSE(reply.IsFailed());

    // A null reply still sends, and leaves the handler able to try again.
    EXPECT_FALSE(host.SendRequestSync(&twice, 10000, nullptr));
    EXPECT_FALSE(host.InSyncRequest());

    // One synchronous request per handler at a time.
    SlowSync slow;
    slow.handler = &host;
    HANDLE slowThread = CreateThread(nullptr, 0, &SlowSync::Run, &slow, 0, nullptr);
    EXPECT_TRUE(WL_POLL_UNTIL(host.InSyncRequest(), 20000));
    wl::SerializeStream second;
    EXPECT_FALSE(host.SendRequestSync(&twice, 10000, &second));
    SetEvent(release.Get());
    WaitForSingleObject(slowThread, 20000);
    CloseHandle(slowThread);
    EXPECT_TRUE(slow.result);
    EXPECT_EQ(9, slow.value);

    ValueMessage ask(kReport, 0);
    wl::SerializeStream report;
    ASSERT_TRUE(host.SendRequestSync(&ask, 10000, &report));
    EXPECT_EQ(kRaceCount, wl::ReadInt32(report)) << "one-way requests lost";
    EXPECT_EQ(1, wl::ReadInt32(report)) << "one-way requests reordered";
    EXPECT_EQ(1, wl::ReadInt32(report)) << "a packet missed the worker's handler";
    EXPECT_EQ(1, wl::ReadInt32(report));  // first response sent
    EXPECT_EQ(1, wl::ReadInt32(report));  // the second is handed over as well
    EXPECT_EQ(static_cast<int32_t>(host.GetID()), wl::ReadInt32(report));
    ASSERT_EQ(3, wl::ReadInt32(report));
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(101 + i, wl::ReadInt32(report));
    EXPECT_FALSE(report.IsFailed());
    EXPECT_EQ(static_cast<uint32_t>(kWorkerQueued), host.received[0].messageID);
    EXPECT_EQ(static_cast<int32_t>(host.GetDestID()), host.received[0].value);

    // Peer loss: reported once, and requests queue again.
    ValueMessage quit(kQuit, 0);
    EXPECT_TRUE(host.SendRequest(&quit));
    EXPECT_EQ(0, child.Wait(20000));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(1, host.peerLost, 5000));
    EXPECT_FALSE(host.IsInitialized());
    EXPECT_FALSE(host.SendRequest(&quit));
    EXPECT_TRUE(manager.DestroyChannel(kSessionChannel));
}

// --- Without a peer ----------------------------------------------------

WL_CHILD_MAIN(fresh_ids) {
    const uint32_t a = wl::NextSessionID();
    const uint32_t b = wl::NextSessionID();
    const uint32_t c = wl::NextSessionID();
    RecordingHandler handler(0, 0);
    return a == 1 && b == 2 && c == 3 && handler.GetID() == 4 ? 0 : 1;
}

TEST(SessionID, RunsFromOneAndSkipsZeroOnWrap) {
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("fresh_ids"));
    EXPECT_EQ(0, child.Wait(20000));

    std::atomic<uint32_t> counter{0xFFFFFFFEu};
    EXPECT_EQ(0xFFFFFFFFu, wl::NextSessionID(counter));
    EXPECT_EQ(1u, wl::NextSessionID(counter));
    EXPECT_EQ(2u, wl::NextSessionID(counter));
}

struct IdDrawer {
    std::vector<uint32_t> ids;
    static DWORD WINAPI Run(void* argument) {
        IdDrawer* self = static_cast<IdDrawer*>(argument);
        for (int i = 0; i < 50000; ++i) self->ids.push_back(wl::NextSessionID());
        return 0;
    }
};

TEST(SessionID, ConcurrentDrawsAreUnique) {
    IdDrawer drawers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, &IdDrawer::Run, &drawers[i], 0, nullptr);
    WaitForMultipleObjects(4, threads, TRUE, 30000);
    std::vector<uint32_t> all;
    for (int i = 0; i < 4; ++i) {
        CloseHandle(threads[i]);
        all.insert(all.end(), drawers[i].ids.begin(), drawers[i].ids.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    EXPECT_EQ(200000u, all.size());
}

TEST(SessionHandler, WithoutAChannelNothingIsSent) {
    RecordingHandler handler(64, kGroup);  // an id that finds no channel
    EXPECT_EQ(nullptr, handler.GetChannel());
    ValueMessage m(kQueued, 1);
    wl::SerializeStream body;
    EXPECT_FALSE(handler.SendRequest(&m));
    handler.InitSession();
    EXPECT_TRUE(handler.OnInitSessionComplete(77));
    EXPECT_EQ(77u, handler.GetDestID());
    EXPECT_FALSE(handler.IsInitialized());  // the flush needs the channel
    EXPECT_FALSE(handler.SendRequestSync(&m, 100, &body));
    EXPECT_FALSE(handler.SendResponse(&body, 0));
}

wl::SerializeStream* Stream(std::initializer_list<int32_t> values) {
    wl::SerializeStream* s = new wl::SerializeStream();
    for (int32_t v : values) wl::WriteInt32(*s, v);
    return s;
}

TEST(SessionHandler, ReceivePathDropsWhatItCannotRead) {
    RecordingHandler handler(64, kGroup);
    SharePacket sync = {};
    sync.requestKind = TRELM_REQUEST_SYNC;
    sync.serial = 33;

    // A truncated handshake message pairs nothing.
    for (int32_t id : {4129, 4137}) {
        SCOPED_TRACE(id);
        std::unique_ptr<wl::SerializeStream> s(Stream({id}));
        EXPECT_FALSE(handler.OnReceivePacket(*s, &sync));
        EXPECT_EQ(0u, handler.GetDestID());
        EXPECT_TRUE(handler.received.empty());
    }
    // A synchronous request is noted for the response, until the next packet.
    std::unique_ptr<wl::SerializeStream> request(Stream({300, 5}));
    EXPECT_TRUE(handler.OnReceivePacket(*request, &sync));
    EXPECT_TRUE(handler.RequestPending());
    EXPECT_EQ(33u, handler.GetRequestSerial());
    ASSERT_EQ(1u, handler.received.size());
    EXPECT_EQ(300u, handler.received[0].messageID);
    EXPECT_EQ(5, handler.received[0].value);

    std::unique_ptr<wl::SerializeStream> failed(Stream({300}));
    wl::ReadInt32(*failed);
    wl::ReadInt32(*failed);
    EXPECT_FALSE(handler.OnReceivePacket(*failed, &sync));
    EXPECT_FALSE(handler.RequestPending());
    EXPECT_EQ(1u, handler.received.size());
}

// Every 4129 is logged; a peer that sends thousands gets a bounded number
// of lines, and a count of the rest with the next line that goes out.
TEST(SessionHandler, AFloodOfHandshakesLogsBoundedly) {
    struct Lines {
        std::atomic<int> all{0};
        std::atomic<int> summaries{0};
    } lines;
    wl::SetDebugLogSink(
        [](void* context, const char* line) {
            Lines* seen = static_cast<Lines*>(context);
            ++seen->all;
            if (std::strstr(line, "suppressed") != nullptr) ++seen->summaries;
        },
        &lines);
    RecordingHandler handler(64, kGroup);
    SharePacket oneWay = {};
    const DWORD start = GetTickCount();
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) {
        std::unique_ptr<wl::SerializeStream> s(Stream({4129, 7}));
        handler.OnReceivePacket(*s, &oneWay);
    }
    // Two kinds of line per packet (the answer fails here: no channel).
    const int flooded = lines.all.load();
    const DWORD elapsedSecs = (GetTickCount() - start) / 1000 + 1;
    const int bound = int(2 * (wl::LogLimit::kBurst + wl::LogLimit::kPerSecond * elapsedSecs) + 4);
    EXPECT_GE(flooded, 2);
    EXPECT_LE(flooded, bound) << "of " << 2 * kFlood;
    // Once the limit refills, the next line says how many were held back.
    const DWORD waitStart = GetTickCount();
    while (lines.summaries.load() == 0 && GetTickCount() - waitStart < 10000) {
        std::unique_ptr<wl::SerializeStream> s(Stream({4129, 7}));
        handler.OnReceivePacket(*s, &oneWay);
        Sleep(10);
    }
    wl::SetDebugLogSink(nullptr, nullptr);
    EXPECT_GE(lines.summaries.load(), 1);
}

TEST(SessionHandler, PeerLossReachesTheStubFiveTimes) {
    RecordingHandler handler(64, kGroup);
    for (int i = 0; i < 7; ++i) handler.HandlePeerDisconnect();
    EXPECT_EQ(5, handler.peerLost);
    EXPECT_EQ(5u, handler.GetReconnectCount());
    EXPECT_FALSE(handler.IsInitialized());
}

}  // namespace
