// Attacks on the host's window thread through what it does for each packet:
// hand it to the application, open and copy a shared bitmap, start the
// handshakes again. Each completes the handshake first, runs for secs=
// (4 s by default; packets= ends it after so many) as fast as the host
// takes its packets, and then reports kDoneID with the number of packets
// sent.
#include <windows.h>

#include <map>
#include <string>

#include "WorkerModes.h"

namespace hostile {
namespace {

DWORD AttackMs(const RawSession& s) {
    return s.Args().seconds != 0 ? s.Args().seconds * 1000 : 4000;
}

// Takes what the host sent meanwhile, so that the host's sends to this
// worker never wait for room: the attack is on the window thread's own work.
void Discard(RawSession& s) {
    Packet packet;
    while (s.Link().Next(&packet, 0)) {
    }
}

template <typename Send>
uint32_t For(RawSession& s, Send send) {
    const DWORD length = AttackMs(s);
    const uint32_t limit = s.Args().packets != 0 ? s.Args().packets : 0xFFFFFFFFu;
    const DWORD start = GetTickCount();
    uint32_t sent = 0;
    while (GetTickCount() - start < length && sent < limit) {
        for (int i = 0; i < 64 && sent < limit; ++i)
            if (send(sent)) ++sent;
    }
    return sent;
}

Frame Announcement(const RawSession& s, int32_t width, int32_t height) {
    Frame frame = s.Message(kMsgBitmapUpdate);
    frame.I32(width).I32(height);
    return frame;
}

// One-way packets of an application id that nobody handles.
uint32_t ApplicationFlood(RawSession& s) {
    return For(s, [&](uint32_t i) {
        Frame frame = s.Message(kFloodID);
        frame.U32(i);
        return s.Link().Send(frame);
    });
}

// 4138 alternating between two sizes whose blocks exist under the bitmap's
// names but were made without TrelmIPC's header, so that every open fails.
uint32_t AlternatingSizes(RawSession& s) {
    const std::string base = s.BitmapBase();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, (base + "_SB_MUTEX").c_str());
    HANDLE blocks[2] = {};
    const int32_t sides[2] = {7, 8};
    for (int i = 0; i < 2; ++i) {
        const std::string size = std::to_string(sides[i]) + "_" + std::to_string(sides[i]);
        blocks[i] = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       16 + sides[i] * sides[i] * 4,
                                       ("TrelmIPC.Memory." + base + "_SB_SHAREMEMORY_" + size).c_str());
    }
    const uint32_t sent = For(s, [&](uint32_t i) {
        return s.Link().Send(Announcement(s, sides[i & 1], sides[i & 1]));
    });
    // The handles stay until the process ends: the host may still be opening.
    (void)mutex;
    (void)blocks;
    return sent;
}

// Two valid blocks of nearly the largest size, 8191 x 8191 and 8190 x 8191,
// each announced with its whole image dirty, in turn: every announcement
// asks for a new size and a full copy.
uint32_t LargeAlternatingSizes(RawSession& s) {
    const std::string base = s.BitmapBase();
    RawBitmap bitmaps[2];
    const int32_t widths[2] = {8191, 8190};
    const int32_t height = 8191;
    for (int i = 0; i < 2; ++i)
        if (!bitmaps[i].Create(base, widths[i], height)) return 0;
    return For(s, [&](uint32_t i) {
        RawBitmap& bitmap = bitmaps[i & 1];
        const RECT all = {0, 0, widths[i & 1], height};
        if (bitmap.Lock(1000)) {
            bitmap.SetDirty(all);
            bitmap.Unlock();
        }
        return s.Link().Send(Announcement(s, widths[i & 1], height));
    });
}

// 4136 under its own name, again and again: each one restarts the
// handshakes of the group's sessions.
uint32_t RepeatedReports(RawSession& s) {
    return For(s, [&](uint32_t i) {
        if ((i & 255) == 0) Discard(s);
        return s.ReportUp();
    });
}

bool Handshake(RawSession& s) {
    if (!s.ReportUp()) return false;
    if (!s.AwaitInitSession(15000)) return false;
    return s.SendHello(kSurvive);
}

}  // namespace

bool RunWindowAttack(const std::string& mode, RawSession& s) {
    static const std::map<std::string, uint32_t (*)(RawSession&)> attacks = {
        {"appflood", &ApplicationFlood},
        {"alt4138", &AlternatingSizes},
        {"bigalt", &LargeAlternatingSizes},
        {"rep4136", &RepeatedReports},
    };
    const auto it = attacks.find(mode);
    if (it == attacks.end()) return false;
    if (!Handshake(s)) return true;
    const uint32_t count = it->second(s);
    s.FinishAttack(count, 120000);
    return true;
}

}  // namespace hostile
