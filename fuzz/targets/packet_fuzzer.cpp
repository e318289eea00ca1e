// A received packet through the portable half of the receive path: the
// routing header, the channel's own look at destination 16777216 (4131 on the
// worker, 4136 on the host), then the session's message id and the fields of
// the library's messages (4129 and 4137 peer ids, the SIZE of 4133 and 4138
// with the shared-bitmap size check). Every field that decodes must encode
// back through the writers to the bytes it came from; a short packet must
// leave nothing half-read that a handler could act on.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "serialize/MessageIds.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"
#include "sharebitmap/BitmapSize.h"

using wl::SerializeStream;

namespace {

struct WireSize {
    int32_t cx;
    int32_t cy;
};

std::vector<uint8_t> Prefix(const SerializeStream& s) {
    if (s.GetData() == nullptr) return {};
    return std::vector<uint8_t>(s.GetData(), s.GetData() + s.GetReadPosition());
}

std::vector<uint8_t> Contents(const SerializeStream& s) {
    if (s.GetData() == nullptr) return {};
    return std::vector<uint8_t>(s.GetData(), s.GetData() + s.GetSize());
}

// What a session handler and its stub take out of the stream after the
// header; `rebuilt` receives the same fields through the writers.
void DecodeSessionMessage(SerializeStream& s, bool host, SerializeStream& rebuilt) {
    // The handler drops a packet whose header could not be read.
    if (s.IsFailed()) return;
    const uint32_t messageID = wl::ReadUInt32(s);
    if (s.IsFailed()) {
        FUZZ_CHECK(messageID == 0);
        return;
    }
    wl::WriteInt32(rebuilt, static_cast<int32_t>(messageID));
    const int32_t id = static_cast<int32_t>(messageID);
    if (id == wl::kInitSessionID || id == wl::kInitSessionCompleteID) {
        const uint32_t peer = wl::ReadUInt32(s);
        // A handshake without the peer's id must not go on with id 0.
        if (s.IsFailed()) {
            FUZZ_CHECK(peer == 0);
            return;
        }
        wl::WriteInt32(rebuilt, static_cast<int32_t>(peer));
        return;
    }
    if ((id == wl::kResizeID && !host) || (id == wl::kBitmapUpdateID && host)) {
        WireSize size = {-7, -7};
        s.ReadBytes(&size, sizeof(size));
        if (s.IsFailed()) {
            FUZZ_CHECK(size.cx == -7 && size.cy == -7);
            return;
        }
        wl::WriteFixed(rebuilt, size);
        if (host) {
            const uint32_t block = wl::SharedBitmapBlockSize(size.cx, size.cy);
            const bool valid = block != 0;
            // At most 256 MiB for the 16-byte header and 4 bytes a pixel; the
            // pixel count of two positive int32 stays below 2^62.
            const bool expected = size.cx >= 1 && size.cy >= 1 &&
                                  static_cast<uint64_t>(size.cx) * static_cast<uint64_t>(size.cy) <=
                                      (256ull * 1024 * 1024 - 16) / 4;
            FUZZ_CHECK(valid == expected);
            if (valid) FUZZ_CHECK(block == 16 + static_cast<uint64_t>(size.cx) * size.cy * 4);
        }
        return;
    }
}

void Dispatch(const std::vector<uint8_t>& packet, bool host) {
    SerializeStream s(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t destID = 0x11111111;
    int32_t groupID = 0x22222222;
    const bool header = wl::ReadPacketHeader(s, &destID, &groupID);
    if (!header) {
        FUZZ_CHECK(packet.size() < 8);
        FUZZ_CHECK(s.IsFailed());
        FUZZ_CHECK(destID == 0x11111111 && groupID == 0x22222222);
        return;
    }
    FUZZ_CHECK(s.GetReadPosition() == wl::kPacketHeaderSize);
    SerializeStream rebuilt;
    wl::WritePacketHeader(rebuilt, destID, groupID);
    FUZZ_CHECK(Contents(rebuilt) == Prefix(s));

    if (destID == wl::kChannelDestID) {
        // The channel looks at the id without consuming it, so that a packet
        // it does not take reaches the handler as it was sent.
        int32_t messageID = 0x33333333;
        const bool peeked = wl::PeekMessageID(s, &messageID);
        FUZZ_CHECK(peeked == (s.GetRemaining() >= 4));
        FUZZ_CHECK(s.GetReadPosition() == wl::kPacketHeaderSize && !s.IsFailed());
        if (!peeked) {
            FUZZ_CHECK(messageID == 0x33333333);
        } else {
            int32_t expected;
            std::memcpy(&expected, packet.data() + 8, 4);
            FUZZ_CHECK(messageID == expected);
        }
        const bool taken =
            s.GetRemaining() >= 4 && ((!host && messageID == wl::kQuitProcessID) ||
                                      (host && messageID == wl::kInitProcessCompleteID));
        if (taken) {
            FUZZ_CHECK(wl::ReadInt32(s) == messageID);
            wl::WriteInt32(rebuilt, messageID);
            if (!host) return;
            std::string name = "unchanged";
            wl::ReadString(s, name);
            if (s.IsFailed()) {
                FUZZ_CHECK(name == "unchanged");
                return;
            }
            wl::WriteString(rebuilt, name);
            FUZZ_CHECK(Contents(rebuilt) == Prefix(s));
            FUZZ_CHECK(name.size() <= packet.size() - 16);
            return;
        }
    }
    DecodeSessionMessage(s, host, rebuilt);
    FUZZ_CHECK(Contents(rebuilt) == Prefix(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> packet(data, data + size);
    Dispatch(packet, true);
    Dispatch(packet, false);
    return 0;
}
