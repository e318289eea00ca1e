// The host stub's thread rules as a user meets them: the calls that belong
// on the channel's thread, made from another one, and a packet too short to
// hold a message id.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TrelmIPC.h"
#include "group/GroupChannel.h"
#include "manager/ChannelManager.h"
#include "serialize/MessageIds.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/ClientStub.h"
#include "sharebitmap/ShareBitmapHolder.h"
#include "workerlink/channel.h"
#include "workerlink/stubs.h"

namespace {

using wl::ClientStub;
using wl::SerializeStream;

constexpr unsigned kHostChannel = 6;
constexpr unsigned kWorkerChannel = 7;
constexpr uint32_t kGroup = 4;

struct Lines {
    std::vector<std::string> all;
    int Count(const char* part) const {
        int n = 0;
        for (const std::string& line : all) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

void WL_CALL Capture(void* context, const char* line) {
    static_cast<Lines*>(context)->all.push_back(line);
}

// Runs `call` on a thread of its own; gives its result and its last error.
bool OnOtherThread(const std::function<bool()>& call, DWORD* error) {
    bool result = false;
    std::thread t([&] {
        SetLastError(0xdeadbeef);
        result = call();
        *error = GetLastError();
    });
    t.join();
    return result;
}

class StubThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDebugLogCallback(Capture, &lines);
        ASSERT_TRUE(CreateClientChannel("thrh", kHostChannel));
        callbacks.OnSessionMessage = [](void* c, uint32_t id, void*) -> bool {
            static_cast<StubThreadTest*>(c)->messages.push_back(id);
            return true;
        };
        callbacks.context = this;
        // The worker executable does not exist: the launch fails quietly.
        funcs = CreateClientStub(kHostChannel, &callbacks, kGroup, nullptr, L"no-such-worker.exe",
                                 nullptr);
        ASSERT_NE(nullptr, funcs);
        stub = static_cast<ClientStub*>(funcs->context);
        stubID = stub->GetID();
    }

    void TearDown() override {
        if (funcs != nullptr) DestroyClientStub(funcs);
        DestroyClientChannel(kHostChannel);
        SetDebugLogCallback(nullptr, nullptr);
    }

    bool Registered() {
        wl::GroupChannel* channel = wl::ChannelManager::Instance().GetChannel(kHostChannel);
        if (channel == nullptr) return false;
        std::lock_guard<wl::Lock> guard(channel->GetLock());
        return channel->FindSessionHandler(kGroup, stubID) != nullptr;
    }

    Lines lines;
    ClientStubCallbacks callbacks = {};
    ClientStubFuncs* funcs = nullptr;
    ClientStub* stub = nullptr;
    uint32_t stubID = 0;
    std::vector<uint32_t> messages;
};

// A packet that holds the routing header and less than a message id reaches
// no callback, whether it is a one-way or a synchronous request.
TEST_F(StubThreadTest, PacketTooShortForItsIdIsDropped) {
    for (uint32_t kind : {0u, static_cast<uint32_t>(TRELM_REQUEST_SYNC)}) {
        for (size_t size : {0u, 1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << size << " bytes");
            SerializeStream stream;
            const uint8_t bytes[3] = {0x2A, 0x10, 0};
            if (size > 0) stream.WriteBytes(bytes, size);
            SharePacket packet = {};
            packet.requestKind = kind;
            packet.serial = 9;
            EXPECT_FALSE(stub->OnReceivePacket(stream, &packet));
            EXPECT_TRUE(messages.empty()) << "delivered as id " << messages.front();
        }
    }
    EXPECT_GE(lines.Count("too short for a message id"), 1);
    // A whole id still goes through.
    SerializeStream whole;
    wl::WriteInt32(whole, 7001);
    SharePacket oneWay = {};
    stub->OnReceivePacket(whole, &oneWay);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(7001u, messages[0]);
}

// The calls that belong on the channel's thread, from another thread: a
// bool result refuses with ERROR_INVALID_THREAD_ID; Resize (documented
// true) and DestroyClientStub (void) leave the stub alone and log once.
TEST_F(StubThreadTest, ChannelThreadCallsFromAnotherThreadLeaveTheStubAlone) {
    // An open shared bitmap, which an off-thread Resize must not close.
    wl::ShareBitmapHolder worker;
    ASSERT_TRUE(worker.Create(stub->BuildBitmapName(), 4, 4));
    SerializeStream announce;
    wl::WriteInt32(announce, 4);
    wl::WriteInt32(announce, 4);
    ASSERT_TRUE(stub->OnMessage(static_cast<uint32_t>(wl::kBitmapUpdateID), announce));
    ASSERT_TRUE(stub->HasSharedBitmap());

    RECT dest = {0, 0, 4, 4};
    ClientStubEvents events = {};
    events.size = sizeof events;
    struct Row {
        const char* what;
        std::function<bool()> call;
        bool result;
        DWORD error;  // 0: not looked at (a true result)
    } rows[] = {
        {"Draw", [&] { return funcs->Draw(funcs->context, nullptr, &dest); }, false,
         ERROR_INVALID_THREAD_ID},
        {"SetClientStubEvents", [&] { return SetClientStubEvents(funcs, &events); }, false,
         ERROR_INVALID_THREAD_ID},
        {"DestroyClientStubAndWait", [&] { return DestroyClientStubAndWait(funcs, 0); }, false,
         ERROR_INVALID_THREAD_ID},
        {"Resize", [&] { return funcs->Resize(funcs->context, 8, 8); }, true, 0},
        {"Resize again", [&] { return funcs->Resize(funcs->context, 8, 8); }, true, 0},
        {"DestroyClientStub",
         [&] {
             DestroyClientStub(funcs);
             return true;
         },
         true, 0},
        {"DestroyClientStub again",
         [&] {
             DestroyClientStub(funcs);
             return true;
         },
         true, 0},
        {"DestroyClientChannel", [&] { return DestroyClientChannel(kHostChannel); }, false,
         ERROR_INVALID_THREAD_ID},
        {"DestroyClientChannelAndWait",
         [&] { return DestroyClientChannelAndWait(kHostChannel, 0); }, false,
         ERROR_INVALID_THREAD_ID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DWORD error = 0;
        EXPECT_EQ(row.result, OnOtherThread(row.call, &error));
        if (row.error != 0) {
            EXPECT_EQ(row.error, error);
        }
        ASSERT_EQ(funcs, static_cast<ClientStub*>(funcs->context)->GetFuncs());
        EXPECT_TRUE(Registered());
        EXPECT_TRUE(stub->HasSharedBitmap());
    }
    EXPECT_NE(nullptr, wl::ChannelManager::Instance().GetChannel(kHostChannel));
    EXPECT_EQ(1, lines.Count("Resize()  called off the channel's thread"));
    EXPECT_EQ(1, lines.Count("DestroyClientStub()  called off the channel's thread"));

    // On the channel's thread each works as before.
    EXPECT_TRUE(SetClientStubEvents(funcs, &events));
    EXPECT_TRUE(funcs->Resize(funcs->context, 8, 8));
    EXPECT_FALSE(stub->HasSharedBitmap());
    DestroyClientStub(funcs);
    funcs = nullptr;
    EXPECT_FALSE(Registered());
    worker.Close();
}

// A worker channel is its thread's as well.
TEST(ChannelThreadRule, WorkerChannelIsDestroyedOnItsOwnThreadOnly) {
    ASSERT_TRUE(CreateServerChannel("thrw", kWorkerChannel, nullptr));
    DWORD error = 0;
    EXPECT_FALSE(OnOtherThread([] { return DestroyServerChannel(kWorkerChannel); }, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), error);
    EXPECT_TRUE(DestroyServerChannel(kWorkerChannel));
    // An empty slot is not found, from any thread.
    EXPECT_FALSE(OnOtherThread([] { return DestroyServerChannel(kWorkerChannel); }, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), error);
}

}  // namespace
