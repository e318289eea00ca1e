// The library's control messages in their packet frame, and IPCMessage as
// the applications derive from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "WireBytes.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"

using wl::SerializeStream;
using wltest::Bytes;
using wltest::Contents;
using wltest::Wire;

namespace {

// Header, then the message's own Write through the IPCMessage interface.
Bytes Packet(int32_t dest, int32_t group, IPCMessage& message) {
    // Gives the whole packet: destination and group from the header, then the id and the fields
    // that the message writes itself.
    SerializeStream s;
    wl::WritePacketHeader(s, dest, group);
    EXPECT_TRUE(message.Write(s.AsHandle()));
    return Contents(s.AsHandle());
}

}  // namespace

TEST(Messages, CatalogueLayouts) {
    wl::InitSessionMessage init(17);
    wl::DestroySessionMessage destroy;
    wl::HostValuesMessage values(1, -1, 3);
    wl::ResizeMessage resize(640, 480);
    wl::InitProcessCompleteMessage ready("abc");
    wl::InitSessionCompleteMessage done(9);
    wl::BitmapUpdateMessage update(320, 200);
    struct Case {
        const char* name;
        int32_t dest;
        // Points at the locals above, which have to outlive the table. The call through the base
        // class checks the virtual Write that a sender would use.
        IPCMessage* message;
        Wire expected;
    };
    // Each expected packet is destination, group, message id and then the fields in order, every
    // number in 4 bytes. The string is a 4-byte length and its characters, without a terminator.
    const Case cases[] = {
        {"init session", 0, &init, Wire().I32(0).I32(5).I32(4129).I32(17)},
        {"destroy session", 3, &destroy, Wire().I32(3).I32(5).I32(4130)},
        {"host values", 3, &values, Wire().I32(3).I32(5).I32(4132).I32(1).I32(-1).I32(3)},
        {"resize", 3, &resize, Wire().I32(3).I32(5).I32(4133).I32(640).I32(480)},
        {"init process complete", wl::kChannelDestID, &ready,
         Wire().I32(16777216).I32(5).I32(4136).U32(3).List({'a', 'b', 'c'})},
        {"init session complete", 8, &done, Wire().I32(8).I32(5).I32(4137).I32(9)},
        {"bitmap update", 8, &update, Wire().I32(8).I32(5).I32(4138).I32(320).I32(200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected.Get(), Packet(c.dest, 5, *c.message));
    }
    // A message without fields is the smallest packet: two header numbers and the id.
    EXPECT_EQ(12u, Packet(3, 5, destroy).size());
    wl::InitProcessCompleteMessage group2("abc");
    // 8 bytes of header, 4 of id, 4 of length and 3 characters. Changing the group does not change
    // the size.
    EXPECT_EQ(19u, Packet(wl::kChannelDestID, 2, group2).size());
    EXPECT_EQ(20u, Packet(3, 5, resize).size());
}

TEST(Messages, WriteReportsTheLastWrite) {
    wl::ResizeMessage resize(1, 2);
    // A null handle makes every write return false, so the message has to pass that result on.
    EXPECT_FALSE(resize.Write(nullptr));
}

TEST(Messages, ReadBackThroughTheHeader) {
    SerializeStream s;
    wl::WritePacketHeader(s, 12, 7);
    wl::InitSessionCompleteMessage(44).Write(s.AsHandle());
    // A second stream over the same bytes plays the receiving side and starts reading at the
    // beginning.
    SerializeStream received(s.GetData(), s.GetSize());
    int32_t dest = 0, group = 0;
    // Takes only the destination and the group; the message id is the next number in the stream.
    ASSERT_TRUE(wl::ReadPacketHeader(received, &dest, &group));
    EXPECT_EQ(12, dest);
    EXPECT_EQ(7, group);
    EXPECT_EQ(wl::kInitSessionCompleteID, wl::ReadInt32(received));
    EXPECT_EQ(44, wl::ReadInt32(received));
    EXPECT_FALSE(received.IsFailed());
}

namespace {

// A message's reader against its writer: the id is peeked where the channel
// peeks it, then every field comes back; cut anywhere in its fields, the
// reader fails and leaves the fields alone.
template <class Message, class Fields>
void ExpectReaderMatchesWriter(Message written, Fields fields, int32_t id) {
    SerializeStream s;
    ASSERT_TRUE(written.Write(s.AsHandle()));
    const Bytes bytes = Contents(s.AsHandle());
    // Goes from the full length down to 4 bytes, the least that still holds the id. A resize is 12
    // bytes long, so it is read once whole and eight times cut, at each length from 11 to 4.
    for (size_t cut = bytes.size(); cut >= 4; --cut) {
        SCOPED_TRACE(cut);
        SerializeStream received(bytes.data(), static_cast<int32_t>(cut));
        int32_t peeked = 0;
        ASSERT_TRUE(wl::PeekMessageID(received, &peeked));
        EXPECT_EQ(id, peeked);
        // Peeking must not move the position, or the ReadInt32 below would return the first field
        // instead of the id.
        EXPECT_EQ(0, received.GetReadPosition());
        // A message's Read expects the id to be consumed already and starts at the first field.
        EXPECT_EQ(id, wl::ReadInt32(received));
        Message read;
        // Shows what a default message holds, for comparison after a failed read.
        const Message untouched;
        if (cut == bytes.size()) {
            EXPECT_TRUE(read.Read(received));
            // The fields function turns a message into something that can be compared, since the
            // test does not rely on messages having an equality operator.
            EXPECT_EQ(fields(written), fields(read));
            EXPECT_EQ(0, received.GetRemaining());
        } else {
            EXPECT_FALSE(read.Read(received));
            EXPECT_TRUE(received.IsFailed());
            // Holds even when the cut falls between two fields: a resize that has its width but
            // not its height must not keep the width.
            EXPECT_EQ(fields(untouched), fields(read));
        }
    }
}

// SIZE has no operator==, so the two numbers are compared as a pair.
std::pair<LONG, LONG> SizeOf(const SIZE& size) { return {size.cx, size.cy}; }

}  // namespace

TEST(Messages, EachReaderTakesWhatItsWriterWrote) {
    {
        SCOPED_TRACE("init session");
        // A negative id shows that the sign survives the trip.
        ExpectReaderMatchesWriter(wl::InitSessionMessage(-5),
                                  [](const wl::InitSessionMessage& m) { return m.id; },
                                  wl::kInitSessionID);
    }
    {
        SCOPED_TRACE("init session complete");
        ExpectReaderMatchesWriter(wl::InitSessionCompleteMessage(77),
                                  [](const wl::InitSessionCompleteMessage& m) { return m.id; },
                                  wl::kInitSessionCompleteID);
    }
    {
        SCOPED_TRACE("resize");
        ExpectReaderMatchesWriter(wl::ResizeMessage(640, -480),
                                  [](const wl::ResizeMessage& m) { return SizeOf(m.size); },
                                  wl::kResizeID);
    }
    {
        SCOPED_TRACE("bitmap update");
        ExpectReaderMatchesWriter(wl::BitmapUpdateMessage(1, 2),
                                  [](const wl::BitmapUpdateMessage& m) { return SizeOf(m.size); },
                                  wl::kBitmapUpdateID);
    }
    {
        SCOPED_TRACE("init process complete");
        // The message is 19 bytes long: id, length and 11 characters. The cuts therefore fall
        // inside the length as well as inside the text.
        ExpectReaderMatchesWriter(
            wl::InitProcessCompleteMessage("worker_1234"),
            [](const wl::InitProcessCompleteMessage& m) { return m.ipcName; },
            wl::kInitProcessCompleteID);
    }
}

TEST(Messages, PeekNeedsFourBytesOfAHealthyStream) {
    const uint8_t three[] = {1, 2, 3};
    SerializeStream shortStream(three, 3);
    // Must still be 99 after both refusals; the output is written only when the peek succeeds.
    int32_t id = 99;
    EXPECT_FALSE(wl::PeekMessageID(shortStream, &id));
    EXPECT_EQ(99, id);
    const uint8_t four[] = {0x22, 0x10, 0, 0};
    SerializeStream failed(four, 4);
    // All four bytes are present here, so only the failed state can make the peek return false.
    failed.Fail();
    EXPECT_FALSE(wl::PeekMessageID(failed, &id));
    EXPECT_EQ(99, id);
}

namespace {

// What an application's own message looks like.
class AppMessage : public IPCMessage {
public:
    explicit AppMessage(std::string text) : text(std::move(text)) {}
    bool Write(void* handle) override {
        // The id goes first, because a receiver peeks it before it knows which message follows.
        const int id = 9001;
        WriteSerialize(handle, id);
        // Only the last write's result is returned. A null handle refuses both writes, so it is
        // still reported.
        return WriteSerialize(handle, text);
    }
    std::string text;
};

}  // namespace

TEST(Messages, IPCMessageIsOnlyItsVtable) {
    // With no data members in the base, whatever a derived class adds starts right after the
    // vtable pointer. WL_MESSAGE_ARG and MessageFromArg depend on that distance.
    EXPECT_EQ(sizeof(void*), sizeof(IPCMessage));
    AppMessage a("one");
    AppMessage b(a);  // the exported copy constructor
    b = a;            // and assignment
    EXPECT_EQ("one", b.text);

    // The session tables carry the address just past the IPCMessage part.
    void* arg = WL_MESSAGE_ARG(&a);
    // The cast to IPCMessage comes first, so the distance is measured from the base part.
    EXPECT_EQ(reinterpret_cast<char*>(static_cast<IPCMessage*>(&a)) + sizeof(void*), arg);
    IPCMessage* back = wl::MessageFromArg(arg);
    EXPECT_EQ(static_cast<IPCMessage*>(&a), back);
    // Null has to stay null; stepping back one pointer from it would give an address that looks
    // valid.
    EXPECT_EQ(nullptr, wl::MessageFromArg(nullptr));

    SerializeStream s;
    // Calling through the recovered pointer reaches AppMessage's own Write, which shows that it
    // points at the object's vtable again.
    EXPECT_TRUE(back->Write(s.AsHandle()));
    EXPECT_EQ(Wire().I32(9001).U32(3).List({'o', 'n', 'e'}).Get(), Contents(s.AsHandle()));
}
