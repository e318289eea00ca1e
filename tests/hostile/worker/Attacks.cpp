// Attacks on the host from a worker that completed its handshake: malformed
// packets, lies about the shared bitmap, values the host's application reads.
#include <windows.h>

#include <oleauto.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "WorkerModes.h"

namespace hostile {
namespace {

void FillRandom(Frame& frame, size_t length, Random& random) {
    while (frame.Size() < length) {
        const uint8_t byte = static_cast<uint8_t>(random.Next());
        frame.Bytes(&byte, 1);
    }
}

// Every length from 0 to 64 bytes, random contents; then the same behind
// headers that name wrong sessions and groups, and behind each library id.
uint32_t Noise(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    for (uint32_t length = 0; length <= 64; ++length) {
        for (uint32_t seed = 0; seed < 4; ++seed) {
            Random random(length * 131 + seed);
            Frame frame;
            FillRandom(frame, length, random);
            const uint8_t none = 0;
            if (link.SendRaw(length == 0 ? &none : frame.Data().data(), static_cast<uint32_t>(length)))
                ++sent;
        }
    }
    const int32_t dests[] = {0, -1, kChannelDest, s.HostID() + 1, s.HostID() ^ 0x40000000,
                             INT32_MIN, s.HostID()};
    const uint32_t groups[] = {s.GroupID(), s.GroupID() + 1000, 0xFFFFFFFFu, 0x7FFFFFFFu, 0};
    uint32_t seed = 1;
    for (int32_t dest : dests) {
        for (uint32_t group : groups) {
            for (size_t length = 8; length <= 64; length += 4) {
                Random random(++seed);
                Frame frame = s.Header(dest, group);
                FillRandom(frame, length, random);
                if (link.Send(frame)) ++sent;
            }
        }
    }
    // 4136 renames the group's peer and is the channel attack's business.
    const uint32_t ids[] = {kMsgInitSession, kMsgDestroySession, kMsgQuitProcess, kMsgHostValues,
                            kMsgResize,      kMsgInitSessionComplete, kMsgBitmapUpdate};
    for (uint32_t id : ids) {
        for (size_t length = 12; length <= 64; ++length) {
            Random random(id * 977 + static_cast<uint32_t>(length));
            Frame frame = s.Message(id);
            FillRandom(frame, length, random);
            if (link.Send(frame)) ++sent;
        }
    }
    // Synchronous requests that the host's application never answers.
    for (uint32_t i = 0; i < 20; ++i) {
        Random random(7000 + i);
        Frame frame = s.Message(0x7000 + i);
        FillRandom(frame, 12 + random.Below(52), random);
        link.SendSync(frame, 1);
        ++sent;
    }
    // Put the host's stub back on this session's ids after the 4129 and 4137
    // above re-pointed it.
    Frame again = s.Message(kMsgInitSessionComplete);
    again.I32(s.OwnID());
    link.Send(again);
    return sent;
}

// Many small packets, then large ones up to the transport's limit.
uint32_t Flood(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
        Frame frame = s.Message(0x7100);
        frame.U32(i);
        if (link.Send(frame)) ++sent;
    }
    const uint32_t sizes[] = {64u * 1024u, 1024u * 1024u, 4u * 1024u * 1024u, TRELM_MAX_PACKET,
                              TRELM_MAX_PACKET + 1u};
    for (uint32_t size : sizes) {
        Frame frame = s.Message(0x7101);
        std::vector<uint8_t> bulk(size - frame.Size(), 0x5A);
        frame.Bytes(bulk.data(), bulk.size());
        if (link.Send(frame)) ++sent;
    }
    return sent;
}

// Channel-addressed packets: 4136 for groups the host does not have, cut
// short or oversized, and for this group under names that are not its own.
uint32_t ChannelMessages(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    const uint32_t unknownGroups[] = {500, 501, 0x00FFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};
    for (uint32_t group : unknownGroups)
        if (s.ReportUp(link.Name(), group)) ++sent;

    std::vector<Frame> frames;
    auto channelFrame = [&](uint32_t group, uint32_t id) {
        Frame frame = s.Header(kChannelDest, group);
        frame.U32(id);
        return frame;
    };
    frames.push_back(channelFrame(502, kMsgInitProcessComplete));  // no name at all
    frames.push_back(channelFrame(502, kMsgInitProcessComplete).U32(1000).Bytes("abc", 3));
    frames.push_back(channelFrame(502, kMsgInitProcessComplete).U32(0xFFFFFFFFu));
    frames.push_back(channelFrame(502, kMsgInitProcessComplete).Str(std::string(36, 'n')));
    frames.push_back(channelFrame(502, kMsgInitProcessComplete).Str(std::string(1 << 20, 'n')));
    frames.push_back(channelFrame(s.GroupID(), kMsgQuitProcess));
    frames.push_back(channelFrame(s.GroupID(), kMsgInitSession).I32(5));
    frames.push_back(channelFrame(s.GroupID(), 0x7200));
    frames.push_back(s.Header(kChannelDest, s.GroupID()));  // header only
    // This group's own peer: a name cut short, a name nobody holds, a long one.
    frames.push_back(channelFrame(s.GroupID(), kMsgInitProcessComplete).U32(50).Bytes("x", 1));
    frames.push_back(channelFrame(s.GroupID(), kMsgInitProcessComplete).Str("nobody_here"));
    frames.push_back(channelFrame(s.GroupID(), kMsgInitProcessComplete).Str(std::string(300, 'q')));
    for (const Frame& frame : frames)
        if (link.Send(frame)) ++sent;
    // Back under its own name: the host starts the handshake again.
    s.ReportUp();
    s.AwaitInitSession(10000);
    return sent;
}

// 4129 and 4137 cut short or with ids that pair nothing.
uint32_t Handshakes(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    std::vector<Frame> frames;
    frames.push_back(s.Message(kMsgInitSessionComplete));
    frames.push_back(s.Message(kMsgInitSessionComplete).U16(7));
    frames.push_back(s.Message(kMsgInitSession));
    frames.push_back(s.Message(kMsgInitSession).Bytes("\x01", 1));
    frames.push_back(s.Message(kMsgInitSessionComplete).I32(0));
    frames.push_back(s.Message(kMsgInitSessionComplete).I32(-1));
    frames.push_back(s.Message(kMsgInitSession).I32(0));
    frames.push_back(s.Header(s.HostID() + 1, s.GroupID()).U32(kMsgInitSessionComplete).I32(9));
    frames.push_back(s.Header(0, s.GroupID()).U32(kMsgInitSessionComplete).I32(9));
    frames.push_back(s.Header(0, s.GroupID()).U32(kMsgInitSession).I32(9));
    frames.push_back(s.Header(s.HostID(), s.GroupID() + 1).U32(kMsgInitSession).I32(9));
    for (const Frame& frame : frames)
        if (link.Send(frame)) ++sent;
    Frame again = s.Message(kMsgInitSessionComplete);
    again.I32(s.OwnID());
    link.Send(again);
    return sent;
}

Frame BitmapUpdate(RawSession& s, int32_t width, int32_t height) {
    Frame frame = s.Message(kMsgBitmapUpdate);
    frame.I32(width).I32(height);
    return frame;
}

// Sizes that are negative, zero, beyond the host's limit, or whose 32-bit
// block size wraps to a few bytes; blocks smaller or larger than announced.
uint32_t BitmapSizes(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    struct Case {
        int32_t width, height;
        uint32_t blockSize;  // 0: no block; else created under the announced size's name
    };
    const uint32_t exact64x32 = 16 + 64 * 32 * 4;
    const Case cases[] = {
        {0, 0, 0},
        {-1, 5, 0},
        {5, -1, 0},
        {INT32_MIN, INT32_MIN, 0},
        {INT32_MAX, INT32_MAX, 0},
        {65536, 65536, 16},     // 16 + 65536 x 65536 x 4 is 16 in 32 bits
        {32768, 32768, 16},     // likewise
        {1, 0x40000000, 16},
        {0x20000000, 2, 16},
        {8192, 8192, 0},        // 256 MiB and 16 bytes: one past the limit
        {64, 32, 0},            // announced but never created
        {64, 32, 16},           // a header and no pixels
        {65, 32, exact64x32 - 4},
        {66, 32, 16 + 66 * 32 * 4 - 1},
        {67, 32, 16 + 67 * 32 * 4 + 4096},
        {68, 32, 8},            // not even a header
    };
    std::vector<RawBitmap*> kept;
    for (const Case& c : cases) {
        if (c.blockSize != 0) {
            RawBitmap* bitmap = new RawBitmap();
            if (bitmap->Create(s.BitmapBase(), c.width, c.height, c.blockSize)) {
                const RECT everything = {0, 0, c.width, c.height};
                bitmap->SetDirty(everything);
            }
            kept.push_back(bitmap);
        }
        if (link.Send(BitmapUpdate(s, c.width, c.height))) ++sent;
    }
    // Announcements cut short.
    if (link.Send(s.Message(kMsgBitmapUpdate))) ++sent;
    if (link.Send(s.Message(kMsgBitmapUpdate).I32(64))) ++sent;
    // Keep the blocks until the host has read every announcement.
    s.ServeUntil([] { return false; }, 1500);
    for (RawBitmap* bitmap : kept) delete bitmap;
    return sent;
}

// A real 64 x 32 block whose dirty rectangle lies outside the image, is
// inverted or huge; then rewritten without the mutex while the host reads.
uint32_t DirtyRects(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    RawBitmap bitmap;
    if (!bitmap.Create(s.BitmapBase(), 64, 32)) return 0;
    bitmap.FillRows(0, 32, 0xFF336699u);
    const RECT rects[] = {
        {100, 100, 200, 200}, {50, 20, 10, 5},   {-100, -100, 10, 10},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX},    {0, 0, 65, 33},
        {63, 31, 64, 32},     {0, 0, 64, 32},    {10, 10, 10, 20},
        {-5, 0, 0, 32},       {64, 0, 70, 32},   {0x7FFFFFF0, 0, 0x7FFFFFFF, 1},
        {-2147483647, 5, 3, 6},
    };
    for (const RECT& rect : rects) {
        bitmap.Lock();
        bitmap.SetDirty(rect);
        bitmap.Unlock();
        if (link.Send(BitmapUpdate(s, 64, 32))) ++sent;
        s.ServeUntil([] { return false; }, 20);
    }
    // A second thread flips the header between good and bad rectangles
    // without taking the mutex.
    struct Flipper {
        RawBitmap* bitmap;
        volatile LONG stop;
        static DWORD WINAPI Run(void* context) {
            Flipper* self = static_cast<Flipper*>(context);
            const RECT flips[] = {{0, 0, 64, 32}, {INT_MIN, 0, INT_MAX, 32}, {60, 28, 4, 2},
                                  {0, -1000000, 64, 1000000}, {1, 1, 2, 2}};
            uint32_t i = 0;
            while (!self->stop) self->bitmap->SetDirty(flips[i++ % 5]);
            return 0;
        }
    } flipper = {&bitmap, 0};
    HANDLE thread = CreateThread(nullptr, 0, &Flipper::Run, &flipper, 0, nullptr);
    for (int i = 0; i < 200; ++i) {
        if (link.Send(BitmapUpdate(s, 64, 32))) ++sent;
        if (i % 20 == 0) s.ServeUntil([] { return false; }, 5);
    }
    s.ServeUntil([] { return false; }, 500);
    InterlockedExchange(&flipper.stop, 1);
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return sent;
}

// VARIANT block: vt, three reserved words, eight value bytes.
Frame& Variant(Frame& frame, uint16_t vt, uint64_t value) {
    return frame.U16(vt).U16(0).U16(0).U16(0).U64(value);
}

// Values for the host application's ReadSerialize: pointer types carrying
// pointer bits, strings and arrays whose counts lie, deep nesting.
uint32_t Values(RawSession& s) {
    RawLink& link = s.Link();
    uint32_t sent = 0;
    const uint64_t trap = 0x4141414141414141ull;
    auto variant = [&] {
        Frame frame = s.Message(kValueID);
        frame.U32(kValueVariant);
        return frame;
    };
    auto dispParams = [&] {
        Frame frame = s.Message(kValueID);
        frame.U32(kValueDispParams);
        return frame;
    };
    std::vector<Frame> frames;
    const uint16_t pointerTypes[] = {
        VT_DISPATCH, VT_UNKNOWN, VT_BYREF | VT_I4, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BSTR,
        VT_ARRAY | VT_I4, VT_ARRAY | VT_BSTR, VT_ARRAY | VT_UNKNOWN, VT_ARRAY | VT_DISPATCH,
        VT_RECORD, VT_LPSTR, VT_LPWSTR, VT_PTR, VT_SAFEARRAY, VT_CARRAY, VT_BLOB, VT_STREAM,
        VT_CLSID, VT_BSTR_BLOB, VT_VECTOR | VT_I4, VT_BYREF | VT_ARRAY | VT_VARIANT,
        VT_INT_PTR, VT_VOID, VT_USERDEFINED, 0xFFFF, 0x7777, VT_BYREF | VT_DISPATCH,
        VT_BYREF | VT_UNKNOWN, VT_BYREF | VT_DECIMAL, VT_ARRAY | VT_RECORD};
    for (uint16_t vt : pointerTypes) {
        Frame frame = variant();
        frames.push_back(Variant(frame, vt, trap));
    }
    {
        Frame f = variant();  // BSTR whose length claims the whole address space
        frames.push_back(Variant(f, VT_BSTR, trap).U32(0xFFFFFFFFu).Bytes("ab", 2));
    }
    {
        Frame f = variant();  // odd byte length
        frames.push_back(Variant(f, VT_BSTR, trap).U32(3).Bytes("abc\0\0", 5));
    }
    {
        Frame f = variant();  // more claimed than sent
        frames.push_back(Variant(f, VT_BSTR, trap).U32(1000).Bytes("abcdefghij", 10));
    }
    {
        Frame f = variant();  // no terminator
        frames.push_back(Variant(f, VT_BSTR, trap).U32(4).Bytes("abcd", 4));
    }
    const uint32_t counts[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 1000, 65536};
    for (uint32_t count : counts) {
        Frame f = variant();
        Variant(f, VT_ARRAY | VT_VARIANT, trap).U32(count);
        Variant(f, VT_I4, 1);
        frames.push_back(Variant(f, VT_DISPATCH, trap));
    }
    {
        Frame f = variant();  // elements that are themselves pointer types and short strings
        Variant(f, VT_ARRAY | VT_VARIANT, trap).U32(4);
        Variant(f, VT_UNKNOWN, trap);
        Variant(f, VT_BSTR, trap).U32(4).Bytes("hi\0\0", 4);
        Variant(f, VT_BYREF | VT_VARIANT, trap);
        frames.push_back(Variant(f, VT_BSTR, trap).U32(0x7FFFFFFF));
    }
    const int depths[] = {31, 32, 33, 1000, 100000};
    for (int depth : depths) {
        Frame f = variant();
        for (int i = 0; i < depth; ++i) Variant(f, VT_ARRAY | VT_VARIANT, trap).U32(1);
        frames.push_back(Variant(f, VT_UNKNOWN, trap));
    }
    {
        Frame f = dispParams();  // counts and nothing behind them
        frames.push_back(f.U32(0xFFFFFFFFu));
    }
    {
        Frame f = dispParams();
        f.U32(2);
        Variant(f, VT_DISPATCH, trap);
        Variant(f, VT_BSTR, trap).U32(2).Bytes("z\0\0\0", 4);
        frames.push_back(f.U32(0xFFFFFFFFu).I32(-3));
    }
    {
        Frame f = dispParams();
        f.U32(1);
        for (int i = 0; i < 5000; ++i) Variant(f, VT_ARRAY | VT_VARIANT, trap).U32(1);
        frames.push_back(Variant(f, VT_I4, 3).U32(1).I32(-3));
    }
    {
        Frame f = dispParams();
        frames.push_back(f.U32(0x20000000u).U32(0x20000000u));
    }
    for (const Frame& frame : frames)
        if (link.Send(frame)) ++sent;
    return sent;
}

// The bitmap mutex taken and never given back, while 4138 keeps coming.
uint32_t MutexHeld(RawSession& s) {
    RawBitmap bitmap;
    if (!bitmap.Create(s.BitmapBase(), 64, 32)) return 0;
    bitmap.FillRows(0, 32, 0xFF00FF00u);
    bitmap.Lock();
    const RECT all = {0, 0, 64, 32};
    bitmap.SetDirty(all);
    uint32_t sent = 0;
    for (int i = 0; i < 10; ++i)
        if (s.Link().Send(BitmapUpdate(s, 64, 32))) ++sent;
    // Held until the process ends: the host must not wait for it.
    s.FinishAttack(sent, 30000);
    ExitProcess(0);
}

// A block under the bitmap's name that never becomes a valid TrelmIPC block
// (the file mapping is made directly, without the library's header).
uint32_t HeaderlessBlock(RawSession& s) {
    const std::string base = s.BitmapBase();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, (base + "_SB_MUTEX").c_str());
    const std::string name = "TrelmIPC.Memory." + base + "_SB_SHAREMEMORY_64_32";
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        64 + 16 + 64 * 32 * 4, name.c_str());
    uint32_t sent = 0;
    for (int i = 0; i < 10; ++i)
        if (s.Link().Send(BitmapUpdate(s, 64, 32))) ++sent;
    s.FinishAttack(sent, 30000);
    if (mapping != nullptr) CloseHandle(mapping);
    if (mutex != nullptr) CloseHandle(mutex);
    ExitProcess(0);
}

// Speaking for another group (victim=): messages into its sessions, a
// handshake answer that re-points them, a report of its worker under a
// false name.
uint32_t ForgeMessages(RawSession& s) {
    uint32_t sent = 0;
    for (int32_t dest = 1; dest <= 64; ++dest)
        if (s.Link().Send(s.Header(dest, s.Args().victimGroup).U32(kForgedID))) ++sent;
    return sent;
}

uint32_t ForgeHandshake(RawSession& s) {
    uint32_t sent = 0;
    for (int32_t dest = 1; dest <= 64; ++dest)
        if (s.Link().Send(s.Header(dest, s.Args().victimGroup).U32(kMsgInitSessionComplete).I32(12345)))
            ++sent;
    return sent;
}

uint32_t ForgeReport(RawSession& s) {
    return s.ReportUp("nobody_here", s.Args().victimGroup) ? 1 : 0;
}

bool Handshake(RawSession& s) {
    if (!s.ReportUp()) return false;
    if (!s.AwaitInitSession(15000)) return false;
    return s.SendHello(kSurvive);
}

}  // namespace

bool RunAttack(const std::string& mode, RawSession& s) {
    static const std::map<std::string, uint32_t (*)(RawSession&)> attacks = {
        {"noise", &Noise},          {"flood", &Flood},           {"channel", &ChannelMessages},
        {"handshake", &Handshakes}, {"bitmapsize", &BitmapSizes}, {"dirtyrect", &DirtyRects},
        {"values", &Values},        {"mutexheld", &MutexHeld},   {"headerless", &HeaderlessBlock},
        {"forgemessages", &ForgeMessages}, {"forgehandshake", &ForgeHandshake},
        {"forgereport", &ForgeReport},
    };
    const auto it = attacks.find(mode);
    if (it == attacks.end()) return false;
    if (!Handshake(s)) return true;
    const uint32_t sent = it->second(s);
    s.FinishAttack(sent);
    return true;
}

}  // namespace hostile
