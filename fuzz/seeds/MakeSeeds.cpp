// Writes the seed corpora of the native fuzz targets: packets and values as
// the library's own writers encode them, so that mutation starts from what
// really travels. Usage: make_seeds OUTDIR (one subfolder per target).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serialize/MessageIds.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

using wl::SerializeStream;
using Bytes = std::vector<uint8_t>;

namespace {

std::string outDir;

Bytes Contents(const SerializeStream& s) {
    if (s.GetData() == nullptr) return {};
    return Bytes(s.GetData(), s.GetData() + s.GetSize());
}

void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = outDir + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

struct WireSize {
    int32_t cx;
    int32_t cy;
};

// The library's control messages and an application message, as sent.
void PacketSeeds() {
    const int32_t host = 7;
    const int32_t worker = 9;
    {
        SerializeStream s;
        wl::WritePacketHeader(s, wl::kUnknownDestID, 3);
        wl::WriteInt32(s, wl::kInitSessionID);
        wl::WriteInt32(s, host);
        Save("packet", "init_session", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, host, 3);
        wl::WriteInt32(s, wl::kInitSessionCompleteID);
        wl::WriteInt32(s, worker);
        Save("packet", "init_session_complete", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, worker, 3);
        wl::WriteInt32(s, wl::kDestroySessionID);
        Save("packet", "destroy_session", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, wl::kChannelDestID, 3);
        wl::WriteInt32(s, wl::kQuitProcessID);
        Save("packet", "quit_process", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, worker, 3);
        wl::WriteInt32(s, wl::kHostValuesID);
        wl::WriteInt32(s, 1);
        wl::WriteInt32(s, -2);
        wl::WriteInt32(s, 0x7fffffff);
        Save("packet", "host_values", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, worker, 3);
        wl::WriteInt32(s, wl::kResizeID);
        wl::WriteFixed(s, WireSize{640, 480});
        Save("packet", "resize", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, wl::kChannelDestID, 2);
        wl::WriteInt32(s, wl::kInitProcessCompleteID);
        wl::WriteString(s, "_4242");
        Save("packet", "init_process_complete", Contents(s));
    }
    {
        SerializeStream s;
        wl::WritePacketHeader(s, host, 3);
        wl::WriteInt32(s, wl::kBitmapUpdateID);
        wl::WriteFixed(s, WireSize{8192, 8191});
        Save("packet", "bitmap_update", Contents(s));
    }
    {
        // An application message with a few fields of its own.
        SerializeStream s;
        wl::WritePacketHeader(s, host, 3);
        wl::WriteInt32(s, 20001);
        wl::WriteString(s, "scene");
        const std::u16string text = u"caf\u00e9";
        wl::WriteUtf16String(s, text);
        wl::WriteFixed(s, 2.5);
        Save("packet", "application", Contents(s));
    }
}

// Value encodings behind a reader script (see values_fuzzer.cpp: a script
// length byte, the script, then the stream).
void ValueSeeds() {
    auto seed = [](const char* name, Bytes script, const SerializeStream& s) {
        Bytes out;
        out.push_back(static_cast<uint8_t>(script.size()));
        out.insert(out.end(), script.begin(), script.end());
        Bytes body = Contents(s);
        out.insert(out.end(), body.begin(), body.end());
        Save("values", name, out);
    };
    {
        SerializeStream s;
        wl::WriteString(s, "abc");
        wl::WriteString(s, "");
        seed("strings", {6, 6}, s);
    }
    {
        SerializeStream s;
        wl::WriteUtf16String(s, std::u16string(u"wide text"));
        wl::WriteFixed(s, int32_t(5));
        seed("wstring_int", {7, 2}, s);
    }
    {
        SerializeStream s;
        const char16_t text[] = u"abc";
        wl::WriteBstrBytes(s, text, 6);
        wl::WriteBstrBytes(s, nullptr, 0);
        seed("bstrs", {8, 8}, s);
    }
    {
        SerializeStream s;
        wl::WriteFixed(s, uint8_t(1));
        wl::WriteFixed(s, uint16_t(0xBEEF));
        wl::WriteFixed(s, 3.25);
        struct {
            int32_t l, t, r, b;
        } rect = {1, 2, 300, 400};
        wl::WriteFixed(s, rect);
        wl::WriteFixed(s, uint8_t(1));
        seed("fixed", {0, 1, 3, 4, 5}, s);
    }
    {
        SerializeStream s;
        wl::WriteFixed(s, int32_t(3));
        for (int i = 0; i < 3; ++i) wl::WriteFixed(s, uint64_t(i) * 0x0101010101010101ull);
        seed("count", {9, 16, 0}, s);
    }
}

// The command line that the host's launch builds, in the fuzzer's encoding
// (see cmdline_fuzzer.cpp): a key selector, then one byte per common
// character or 200 and the code unit.
void CommandLineSeeds() {
    const std::wstring common = L" \"=\t0123456789-+sidgroupestc_/ab";
    auto encodeUnits = [&](Bytes& out, const std::wstring& line) {
        for (wchar_t c : line) {
            const size_t at = common.find(c);
            if (at != std::wstring::npos) {
                out.push_back(static_cast<uint8_t>(at));
            } else {
                out.push_back(200);
                out.push_back(static_cast<uint8_t>(c & 0xff));
                out.push_back(static_cast<uint8_t>((c >> 8) & 0xff));
            }
        }
    };
    auto encode = [&](uint8_t key, const std::wstring& line) {
        Bytes out{key};
        encodeUnits(out, line);
        return out;
    };
    const std::wstring full =
        L"\"C:\\Program Files\\demo\\worker.exe\" /load render.dll app=\"demo\" mode=fast "
        L"destipc=\"host_12\" sid=16777216 groupid=3";
    const std::wstring shortForm =
        L"\"C:\\w\\worker.exe\" app=\"demo\" destipc=\"_4242\" sid=16777216 groupid=0";
    const std::wstring tricky =
        L"\"C:\\sid=5\\w.exe\" app=\"a b\" destipc=\"h\" sid=-0012x groupid=\t7";
    Save("cmdline", "full_destipc", encode(0, full));
    Save("cmdline", "full_sid", encode(1, full));
    Save("cmdline", "full_groupid", encode(2, full));
    Save("cmdline", "short_app", encode(3, shortForm));
    Save("cmdline", "tricky_sid", encode(1, tricky));
    // The host-built layout mode: lengths and picks of exe, module, app,
    // config and host name, then the group id.
    Save("cmdline", "host_built",
         Bytes{254, 5, 1, 2, 3, 4, 5, 3, 0, 1, 2, 2, 0, 1, 4, 9, 10, 11, 12, 3, 7, 8, 9, 1, 2, 3, 4});
    Bytes custom{5, 4};
    encodeUnits(custom, L"sid=");
    encodeUnits(custom, tricky);
    Save("cmdline", "tricky_custom", custom);
}

// Op scripts of the stream model (see stream_fuzzer.cpp).
void StreamSeeds() {
    // Empty stream, write 12 bytes, read 4, read a span of 8, read one more.
    Save("stream", "write_read",
         Bytes{2, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2, 4, 3, 8, 2, 1});
    // From 8 received bytes, read them all as two fixed reads, then fail.
    Save("stream", "received", Bytes{1, 8, 9, 9, 9, 9, 8, 8, 8, 8, 2, 4, 2, 4, 2, 1, 4});
    // Growth across the 512 reserve.
    Bytes grow{2};
    for (int i = 0; i < 6; ++i) {
        grow.push_back(0);
        grow.push_back(127);
        grow.insert(grow.end(), 127, static_cast<uint8_t>(i));
    }
    Save("stream", "grow", grow);
}

// Op scripts of the ring target (see ring_fuzzer.cpp): a ring size, then
// packets written in fragments and drained, fair and otherwise.
void RingSeeds() {
    // 4096-byte ring: a one-way packet of 300 bytes, a sync one of 2500
    // (fragmented), drain.
    Save("ring", "fair", Bytes{2, 0, 0, 44, 1, 1, 1, 196, 9, 2, 255});
    // 64-byte ring: packets larger than the ring, drained as they go.
    Save("ring", "small_ring", Bytes{0, 0, 0, 200, 0, 2, 10, 1, 2, 100, 0, 2, 255});
    // Then a scribble over a header and a lying tail.
    Save("ring", "hostile", Bytes{1, 0, 0, 60, 0, 4, 16, 0, 255, 255, 255, 255, 0, 1, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 1, 1, 5, 0, 3, 2, 255});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    mkdir(outDir.c_str(), 0755);
    PacketSeeds();
    ValueSeeds();
    CommandLineSeeds();
    StreamSeeds();
    RingSeeds();
    return 0;
}
