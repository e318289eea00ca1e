// Typed messages (workerlink/typed.h): the bytes they write, reads of short
// and over-long bodies, the dispatcher, and the calls through a session
// table (a fake one here; the demo test runs them between processes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SerializeHandle.h"
#include "WireBytes.h"
#include "workerlink/typed.h"

using wltest::Bytes;
using wltest::Contents;
using wltest::Handle;
using wltest::ReadStream;
using wltest::Wire;

namespace {

enum class Shade : uint8_t { kDark = 1, kLight = 2 };

struct Corner {
    int32_t x = 0;
    int32_t y = 0;
    WL_MESSAGE_FIELDS(x, y)
};

struct Label {
    static constexpr uint32_t kID = 5001;
    int32_t frame = 0;
    uint64_t stamp = 0;
    std::string text;
    std::wstring wide;
    Shade shade = Shade::kDark;
    Corner corner;
    RECT area = {};
    WL_MESSAGE_FIELDS(frame, stamp, text, wide, shade, corner, area)
};

struct Ping {
    static constexpr uint32_t kID = 5002;
};

struct Named {
    static constexpr uint32_t kID = 5003;
    wchar_t* name = nullptr;  // a BSTR
    int32_t after = 0;
    WL_MESSAGE_FIELDS(name, after)
};

struct Count {
    int32_t value = 0;
    WL_MESSAGE_FIELDS(value)
};

Label SampleLabel() {
    Label label;
    label.frame = -7;
    label.stamp = 0x0102030405060708ull;
    label.text = "abc";
    label.wide = L"\x20AC";
    label.shade = Shade::kLight;
    label.corner = {3, -4};
    label.area = {1, 2, 3, 4};
    return label;
}

// The same message as the serialize family writes it by hand.
Bytes HandWrittenLabel(bool withID) {
    Handle h;
    const Label label = SampleLabel();
    if (withID) WriteSerialize(h.Get(), 5001u);
    WriteSerialize(h.Get(), label.frame);
    WriteSerialize(h.Get(), static_cast<unsigned __int64>(label.stamp));
    WriteSerialize(h.Get(), label.text);
    WriteSerialize(h.Get(), label.wide);
    WriteSerialize(h.Get(), static_cast<unsigned char>(label.shade));
    WriteSerialize(h.Get(), label.corner.x);
    WriteSerialize(h.Get(), label.corner.y);
    WriteSerialize(h.Get(), label.area);
    return Contents(h.Get());
}

bool SameLabel(const Label& a, const Label& b) {
    return a.frame == b.frame && a.stamp == b.stamp && a.text == b.text && a.wide == b.wide &&
           a.shade == b.shade && a.corner.x == b.corner.x && a.corner.y == b.corner.y &&
           EqualRect(&a.area, &b.area);
}

}  // namespace

TEST(Typed, WritesWhatTheSerializeFamilyWrites) {
    Handle message;
    EXPECT_TRUE(workerlink::Write(message.Get(), SampleLabel()));
    EXPECT_EQ(HandWrittenLabel(true), Contents(message.Get()));

    Handle body;
    EXPECT_TRUE(workerlink::WriteBody(body.Get(), SampleLabel()));
    EXPECT_EQ(HandWrittenLabel(false), Contents(body.Get()));

    Handle ping;
    EXPECT_TRUE(workerlink::Write(ping.Get(), Ping{}));
    EXPECT_EQ(Wire().U32(5002).Get(), Contents(ping.Get()));
    EXPECT_FALSE(workerlink::Write(nullptr, Ping{}));
}

// Every cut of the body short of its end, the body itself, and bodies with
// bytes left over: only the exact body reads, and a failed read leaves the
// output as it was.
TEST(Typed, ReadTakesTheWholeBodyOrNothing) {
    const Bytes whole = HandWrittenLabel(false);
    struct Case {
        const char* name;
        Bytes bytes;
        bool reads;
    };
    std::vector<Case> cases;
    for (size_t cut = 0; cut < whole.size(); ++cut)
        cases.push_back({"truncated", Bytes(whole.begin(), whole.begin() + cut), false});
    cases.push_back({"exact", whole, true});
    Bytes oneOver = whole;
    oneOver.push_back(0);
    cases.push_back({"one byte over", oneOver, false});
    Bytes nextMessage = whole;
    const Bytes again = HandWrittenLabel(true);
    nextMessage.insert(nextMessage.end(), again.begin(), again.end());
    cases.push_back({"another message behind it", nextMessage, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.bytes.size() << " bytes");
        ReadStream stream(c.bytes);
        Label out;
        out.frame = 99;
        out.text = "kept";
        const Label before = out;
        EXPECT_EQ(c.reads, workerlink::Read(stream.Handle(), out));
        EXPECT_TRUE(SameLabel(c.reads ? SampleLabel() : before, out));
    }
}

TEST(Typed, ReadEdgeCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool reads;
    };
    // A message without fields; a string count that promises more than follows.
    const Case pings[] = {{"empty body", {}, true}, {"one byte", {0}, false}};
    for (const Case& c : pings) {
        SCOPED_TRACE(c.name);
        ReadStream stream(c.bytes);
        Ping ping;
        EXPECT_EQ(c.reads, workerlink::Read(stream.Handle(), ping));
    }
    {
        SCOPED_TRACE("string count past the end");
        Wire wire;
        wire.I32(1).U64(2).U32(0xFFFFFFF0u).List({'a', 'b'});
        ReadStream stream(wire);
        Label out;
        EXPECT_FALSE(workerlink::Read(stream.Handle(), out));
        EXPECT_TRUE(out.text.empty());
    }
    {
        SCOPED_TRACE("a BSTR read before the body ran short is freed, the output kept");
        Wire wire;
        wire.U32(4).List({'h', 0, 'i', 0, 0, 0}).List({1, 2});  // "hi", then 2 of 4 bytes
        ReadStream stream(wire);
        Named out;
        EXPECT_FALSE(workerlink::Read(stream.Handle(), out));
        EXPECT_EQ(nullptr, out.name);
    }
    {
        SCOPED_TRACE("a whole BSTR body belongs to the caller");
        Wire wire;
        wire.U32(4).List({'h', 0, 'i', 0, 0, 0}).I32(5);
        ReadStream stream(wire);
        Named out;
        ASSERT_TRUE(workerlink::Read(stream.Handle(), out));
        EXPECT_STREQ(L"hi", out.name);
        EXPECT_EQ(5, out.after);
        SysFreeString(out.name);
    }
    {
        SCOPED_TRACE("a stream that failed before");
        ReadStream stream(Wire().I32(1));
        int64_t past = 0;
        ReadSerialize(stream.Handle(), past);
        Count out;
        EXPECT_FALSE(workerlink::Read(stream.Handle(), out));
    }
    Count out;
    EXPECT_FALSE(workerlink::Read(nullptr, out));
}

TEST(Typed, DispatcherRoutesByIDAndReportsTheRest) {
    workerlink::MessageDispatcher dispatch;
    std::vector<std::string> seen;
    EXPECT_TRUE(dispatch.On<Label>([&](const Label& label) {
        seen.push_back("label " + label.text);
        return label.frame > 0;
    }));
    EXPECT_TRUE(dispatch.On<Ping>([&](const Ping&) { seen.push_back("ping"); }));
    // A second handler for a taken id (two messages declared with one id).
    EXPECT_FALSE(dispatch.On<Ping>([&](const Ping&) { seen.push_back("second ping"); }));
    dispatch.OnUnknown([&](uint32_t id) { seen.push_back("unknown " + std::to_string(id)); });
    dispatch.OnMalformed([&](uint32_t id) { seen.push_back("malformed " + std::to_string(id)); });

    const Bytes body = HandWrittenLabel(false);
    Bytes shortBody(body.begin(), body.end() - 1);
    struct Case {
        uint32_t id;
        Bytes bytes;
        bool result;
        const char* saw;
    };
    const Case cases[] = {
        {5001, Bytes(), false, "malformed 5001"},
        {5001, shortBody, false, "malformed 5001"},
        {5001, body, false, "label abc"},  // the handler's own false (frame -7)
        {5002, Bytes(), true, "ping"},     // a handler without a result
        {5002, Bytes{0}, false, "malformed 5002"},
        {5004, Bytes(), false, "unknown 5004"},
        {4132, Wire().I32(1).I32(2).I32(3).Get(), false, "unknown 4132"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << ", " << c.bytes.size() << " bytes");
        seen.clear();
        ReadStream stream(c.bytes);
        EXPECT_EQ(c.result, dispatch.Dispatch(c.id, stream.Handle()));
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(c.saw, seen[0]);
    }
    EXPECT_TRUE(dispatch.Handles(5001));
    EXPECT_FALSE(dispatch.Handles(5004));

    // Without an OnUnknown handler an unknown id is still refused.
    workerlink::MessageDispatcher bare;
    ReadStream stream(Bytes{});
    EXPECT_FALSE(bare.Dispatch(5001, stream.Handle()));
}

namespace {

// A host table of our own: Send keeps the bytes the message writes,
// SendSync answers with canned bytes, Respond keeps the body.
struct FakeStub {
    ClientStubFuncs funcs = {};
    Bytes sent;
    Bytes answer;
    Bytes responded;

    FakeStub() {
        funcs.Send = &SendThunk;
        funcs.SendSync = &SendSyncThunk;
        funcs.Respond = &RespondThunk;
        funcs.context = this;
    }
    static FakeStub* Of(void* context) { return static_cast<FakeStub*>(context); }
    static Bytes Written(void* message) {
        // The table's message argument is the address just past IPCMessage.
        IPCMessage* object = reinterpret_cast<IPCMessage*>(static_cast<char*>(message) -
                                                           sizeof(IPCMessage));
        Handle h;
        object->Write(h.Get());
        return Contents(h.Get());
    }
    static bool WL_CALL SendThunk(void* context, void* message) {
        Of(context)->sent = Written(message);
        return true;
    }
    static bool WL_CALL SendSyncThunk(void* context, void* message, uint32_t, void* reply) {
        Of(context)->sent = Written(message);
        const Bytes& answer = Of(context)->answer;
        for (uint8_t byte : answer) WriteSerialize(reply, byte);
        return true;
    }
    static bool WL_CALL RespondThunk(void* context, void* body) {
        Of(context)->responded = Contents(body);
        return true;
    }
};

}  // namespace

TEST(Typed, CallsThroughTheSessionTable) {
    FakeStub stub;
    EXPECT_TRUE(workerlink::Send(&stub.funcs, SampleLabel()));
    EXPECT_EQ(HandWrittenLabel(true), stub.sent);

    struct Case {
        const char* name;
        Bytes answer;
        bool reads;
    };
    const Case cases[] = {
        {"whole reply", Wire().I32(42).Get(), true},
        {"short reply", Wire().U16(42).Get(), false},
        {"long reply", Wire().I32(42).U8(0).Get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.answer = c.answer;
        Count reply;
        reply.value = -1;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(c.reads, workerlink::SendSync(&stub.funcs, Ping{}, 1000, reply));
        EXPECT_EQ(Wire().U32(5002).Get(), stub.sent);
        EXPECT_EQ(c.reads ? 42 : -1, reply.value);
        if (!c.reads) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
        }
    }

    // A reply carries no id: only the fields.
    EXPECT_TRUE(workerlink::Respond(&stub.funcs, Count{7}));
    EXPECT_EQ(Wire().I32(7).Get(), stub.responded);

    ClientStubFuncs* none = nullptr;
    Count reply;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(workerlink::Send(none, Ping{}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(workerlink::SendSync(none, Ping{}, 0, reply));
    EXPECT_FALSE(workerlink::Respond(none, Count{1}));
}
