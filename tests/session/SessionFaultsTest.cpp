// The receive path and the pending request as the handler's own rules have
// them: a packet too short for its message id, and answering the request
// being handled from another thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "TestChannel.h"
#include "manager/ChannelManager.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"

using wltest::RecordingHandler;
using wltest::TestChannel;

namespace {

constexpr uint16_t kFaultChannel = 21;
constexpr uint32_t kGroup = 2;

SharePacket Packet(bool sync, uint32_t serial) {
    SharePacket packet = {};
    packet.requestKind = sync ? TRELM_REQUEST_SYNC : 0;
    packet.serial = static_cast<int32_t>(serial);
    return packet;
}

// The handler's table-style answer, from a thread of its own: the last error
// it left.
DWORD RespondElsewhere(RecordingHandler& handler) {
    DWORD error = 0;
    std::thread t([&] {
        wl::SerializeStream body;
        wl::WriteInt32(body, 1);
        SetLastError(0xdeadbeef);
        if (handler.SendResponse(&body))
            error = 0;
        else
            error = GetLastError();
    });
    t.join();
    return error;
}

// Less than four bytes after the header: nothing reaches the subclass, and a
// synchronous request that cannot be read is not left to be answered.
TEST(SessionFaults, PacketTooShortForItsIdIsDropped) {
    RecordingHandler handler(64, kGroup);
    const uint8_t bytes[3] = {1, 2, 3};
    for (size_t size : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(size);
        wl::SerializeStream stream;
        if (size > 0) stream.WriteBytes(bytes, size);
        const SharePacket sync = Packet(true, 5);
        EXPECT_FALSE(handler.OnReceivePacket(stream, &sync));
        EXPECT_TRUE(handler.received.empty());
        EXPECT_FALSE(handler.IsRequestPending());
    }
}

// The request being (or last) handled can be answered from any thread until
// the next packet arrives.
TEST(SessionFaults, PendingRequestIsAnsweredFromAnyThreadUntilTheNextPacket) {
    TestChannel* channel = new TestChannel();
    ASSERT_TRUE(channel->Init("fault", kFaultChannel));
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    ASSERT_TRUE(manager.AddChannel(kFaultChannel, channel));
    channel->SetPeer(kGroup, "nobody_here");
    RecordingHandler handler(kFaultChannel, kGroup);
    channel->AddHandler(&handler);
    ASSERT_TRUE(handler.OnInitSessionComplete(9));
    ASSERT_TRUE(handler.IsInitialized());

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), RespondElsewhere(handler));

    wl::SerializeStream request;
    wl::WriteInt32(request, 300);
    const SharePacket sync = Packet(true, 41);
    ASSERT_TRUE(handler.OnReceivePacket(request, &sync));
    uint32_t serial = 0;
    ASSERT_TRUE(handler.GetPendingRequest(&serial));
    EXPECT_EQ(41u, serial);
    // Handed to the transport (which has no such peer here), twice: a second
    // answer is not refused, the requester keeps the first.
    EXPECT_NE(static_cast<DWORD>(ERROR_INVALID_STATE), RespondElsewhere(handler));
    EXPECT_NE(static_cast<DWORD>(ERROR_INVALID_STATE), RespondElsewhere(handler));

    wl::SerializeStream oneWay;
    wl::WriteInt32(oneWay, 301);
    const SharePacket plain = Packet(false, 0);
    ASSERT_TRUE(handler.OnReceivePacket(oneWay, &plain));
    EXPECT_FALSE(handler.GetPendingRequest(&serial));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), RespondElsewhere(handler));

    EXPECT_TRUE(manager.DestroyChannel(kFaultChannel));
}

}  // namespace
