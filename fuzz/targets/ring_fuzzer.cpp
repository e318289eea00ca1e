// TrelmIPC's receiving side of a shared-memory ring (RingReader and
// PacketAssembler) against a writer that owns the ring memory: it writes
// well-formed packets through the real RingWriter, in fragments, but also
// scribbles over the data area, moves the published tail anywhere and
// abandons packets half-way. Nothing the reader does may touch memory
// outside the ring or outside the packet being rebuilt (packets are exactly
// sized here, so AddressSanitizer sees every byte past the end), and while
// the writer plays fair every packet must arrive whole and in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "FuzzInput.h"
#include "PacketAssembler.h"
#include "PacketPool.h"
#include "RingLayout.h"
#include "RingReader.h"
#include "RingWriter.h"

using namespace trelm;
using wlfuzz::FuzzInput;

// Exactly sized packets, in place of the pooled ones of PacketPool.cpp whose
// spare capacity would hide an overflow.
SharePacket* PacketPool::Allocate(uint32_t size) {
    SharePacket* packet = static_cast<SharePacket*>(std::calloc(1, sizeof(SharePacket)));
    if (packet == nullptr) return nullptr;
    packet->dataSize = static_cast<int32_t>(size);
    packet->data = std::malloc(size == 0 ? 1 : size);
    return packet;
}

void PacketPool::Free(SharePacket* packet) {
    if (packet == nullptr) return;
    std::free(packet->data);
    std::free(packet);
}

void PacketPool::Discard(SharePacket* packet) { Free(packet); }

// Exactly sized too: the assembler grows a block by what it reports.
uint32_t PacketPool::Capacity(const SharePacket* packet) {
    return packet == nullptr ? 0 : static_cast<uint32_t>(packet->dataSize);
}

size_t PacketPool::BlockBytes(const SharePacket* packet) {
    return packet == nullptr ? 0 : sizeof(SharePacket) + size_t(packet->dataSize);
}

namespace {

struct Expected {
    std::vector<uint8_t> bytes;
    uint32_t kind;
    int32_t serial;
};

struct Ring {
    RingControl* control;
    unsigned char* data;
    uint32_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    FuzzInput in(input, inputSize);
    static const uint32_t kSizes[] = {64, 256, 4096};
    Ring ring;
    ring.size = kSizes[in.U8() % 3];
    ring.control = new RingControl();
    std::memset(static_cast<void*>(ring.control), 0, sizeof(RingControl));
    ring.data = static_cast<unsigned char*>(std::malloc(ring.size));
    std::memset(ring.data, 0, ring.size);
    const uint32_t maxFragment = ring.size / 4 > 16 ? ring.size / 4 - 16 : 16;

    RingWriter writer(ring.control, ring.data, ring.size);
    RingReader reader(ring.control, ring.data, ring.size);
    PacketAssembler assembler;
    std::deque<Expected> expected;
    bool fair = true;    // no scribbling since the start: order and content are checked
    bool broken = false;
    int32_t nextSerial = 1;

    // The reader hands space back once per batch, and also half-way through
    // a long one, as its thread does.
    auto drain = [&](uint32_t limit) {
        struct PublishAtEnd {
            RingReader& reader;
            ~PublishAtEnd() { reader.Publish(); }
        } publish{reader};
        for (uint32_t n = 0; n < limit && !broken; ++n) {
            if (reader.Unpublished() > ring.size / 2) reader.Publish();
            RecordHeader header;
            const RingReader::Status status = reader.Peek(&header);
            if (status == RingReader::Status::kEmpty) return;
            if (status == RingReader::Status::kBroken) {
                FUZZ_CHECK(!fair);
                broken = true;
                return;
            }
            FUZZ_CHECK(header.length <= ring.size - sizeof(RecordHeader));
            void* dest = assembler.Begin(header);
            if (dest != nullptr) reader.CopyPayload(dest);
            const PacketAssembler::Packet done = assembler.Finish();
            reader.Consume();
            if (done.packet == nullptr) continue;
            FUZZ_CHECK(done.packet->dataSize >= 0 &&
                       uint32_t(done.packet->dataSize) <= TRELM_MAX_PACKET);
            if (fair) {
                FUZZ_CHECK(!expected.empty());
                const Expected& e = expected.front();
                FUZZ_CHECK(done.kind == e.kind);
                FUZZ_CHECK(done.packet->serial == e.serial);
                FUZZ_CHECK(uint32_t(done.packet->dataSize) == e.bytes.size());
                FUZZ_CHECK(e.bytes.empty() ||
                           std::memcmp(done.packet->data, e.bytes.data(), e.bytes.size()) == 0);
                expected.pop_front();
            }
            PacketPool::Free(done.packet);
        }
    };

    for (int step = 0; step < 200 && !in.Empty() && !broken; ++step) {
        switch (in.U8() % 8) {
            case 0:
            case 1: {  // a packet, fragmented as the sender does
                const uint32_t kind = in.U8() % 3;
                const uint32_t total = in.U16() % (3 * ring.size);
                std::vector<uint8_t> bytes(total);
                for (uint32_t i = 0; i < total; ++i) bytes[i] = uint8_t(i * 31 + step);
                const int32_t serial = kind == kKindOneWay ? 0 : nextSerial++;
                uint32_t sent = 0;
                bool whole = true;
                do {
                    const uint32_t length = total - sent < maxFragment ? total - sent : maxFragment;
                    RecordHeader h;
                    h.length = length;
                    h.flags = kind | (sent == 0 ? kFlagFirst : 0) |
                              (sent + length == total ? kFlagLast : 0);
                    h.serial = serial;
                    h.total = total;
                    RingWriter::Result r = writer.Write(h, bytes.data() + sent);
                    if (r == RingWriter::Result::kFull) {
                        drain(1000);  // the reader catches up, as its thread would
                        r = writer.Write(h, bytes.data() + sent);
                    }
                    if (r != RingWriter::Result::kWritten) {
                        whole = false;  // abandoned half-way, as a timed-out send
                        break;
                    }
                    sent += length;
                } while (sent < total);
                if (whole) {
                    expected.push_back({bytes, kind, serial});
                } else if (sent != 0) {
                    // The next first fragment drops the half-written packet.
                }
                break;
            }
            case 2:  // the reader takes what is there
                drain(in.U8());
                break;
            case 3: {  // scribble over the data area
                fair = false;
                const uint32_t at = in.U16() % ring.size;
                const std::vector<uint8_t> bytes = in.Bytes(in.U8() % 32);
                for (size_t i = 0; i < bytes.size(); ++i) ring.data[(at + i) % ring.size] = bytes[i];
                break;
            }
            case 4: {  // a record header of the writer's own making
                fair = false;
                const uint32_t at = (in.U16() % ring.size) & ~15u;
                uint32_t words[4] = {in.U32(), in.U32(), in.U32(), in.U32()};
                if (in.U8() & 1) words[0] %= ring.size;
                if (in.U8() & 1) words[1] &= kKnownFlags;
                std::memcpy(ring.data + at, words, 16);
                break;
            }
            case 5:  // publish any tail
                fair = false;
                ring.control->tail.store(in.U8() & 1 ? in.U32()
                                                     : ring.control->tail.load() + 16 * in.U8());
                break;
            case 6:  // a response, a first fragment with a lying total, and the like
                fair = false;
                {
                    RecordHeader h;
                    h.length = in.U16() % ring.size;
                    h.flags = in.U32() & (kKnownFlags | (in.U8() & 1 ? 0x80000000u : 0));
                    h.serial = in.I32();
                    h.total = in.U8() & 1 ? in.U32() : h.length + in.U8();
                    std::vector<uint8_t> payload(h.length, 0x77);
                    writer.Write(h, payload.data());
                }
                break;
            case 7:
                reader.HasData();
                reader.TakeWriterWaiting();
                writer.TakeReaderWaiters();
                break;
        }
    }
    drain(100000);
    if (fair && !broken) FUZZ_CHECK(expected.empty());

    std::free(ring.data);
    delete ring.control;
    return 0;
}
