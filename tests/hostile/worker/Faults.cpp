// Workers that die at chosen points, and workers that hang.
#include <windows.h>

#include "WorkerModes.h"

namespace hostile {

// Counts the death in the group's slot of the control block first, because nothing after
// TerminateProcess runs. That call skips destructors, so a bitmap mutex held by the caller is left
// abandoned, not released.
void Die(RawSession& s) {
    if (s.Control() != nullptr) InterlockedIncrement(&s.Control()->killsReached[SlotOf(s.GroupID())]);
    TerminateProcess(GetCurrentProcess(), 0xDEAD);
    ExitProcess(0xDEAD);
}

namespace {

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 32;

Frame BitmapUpdate(RawSession& s) {
    Frame frame = s.Message(kMsgBitmapUpdate);
    frame.I32(kWidth).I32(kHeight);
    return frame;
}

// Frames row by row under the mutex, each announced with 4138; dies holding
// the mutex at (killFrame, killRow) when that frame comes.
void StreamFrames(RawSession& s, RawBitmap& bitmap, int killFrame, int killRow, DWORD maxMs) {
    // Unsigned subtraction keeps the time limit right when the tick count wraps: from 0xFFFFFFF0
    // to 0x10 is 32 ms.
    const DWORD start = GetTickCount();
    for (int frame = 0; !s.Ended() && GetTickCount() - start < maxMs; ++frame) {
        if (!bitmap.Lock()) return;
        for (int row = 0; row < kHeight; ++row) {
            // Each frame has its own colour: frame 2 gives 0xFF020406. OR-ing in the top byte
            // keeps it at 0xFF however far the product grows.
            bitmap.FillRows(row, row + 1, 0xFF000000u | static_cast<uint32_t>(frame * 0x010203));
            // Rows up to killRow already have the new colour and the rest keep the old one. A
            // killFrame of -1 matches no frame, since counting starts at 0.
            if (frame == killFrame && row == killRow) Die(s);
        }
        const RECT all = {0, 0, kWidth, kHeight};
        bitmap.SetDirty(all);
        bitmap.Unlock();
        s.Link().Send(BitmapUpdate(s));
        s.Link().Send(s.Message(kFrameID).U32(static_cast<uint32_t>(frame)));
        s.ServeUntil([] { return false; }, 5);
    }
}

bool Handshake(RawSession& s, char plan) {
    if (!s.ReportUp()) return false;
    if (!s.AwaitInitSession(15000)) return false;
    return s.SendHello(plan);
}

// The seed depends only on slot and launch, so a rerun repeats its delays: slot 2, launch 3 gives
// 2004. Plans that die go through Die; a step that fails before that returns with no kill counted.
void RunKillPlan(RawSession& s, char plan) {
    Random random(static_cast<uint32_t>(SlotOf(s.GroupID())) * 1000u + s.Launch() + 1u);
    if (plan == kKillInHandshake) {
        if (!s.ReportUp()) return;
        // Death falls after the host's session request has arrived and before any hello is sent.
        if (s.AwaitInitSession(15000, false)) {
            Sleep(random.Below(150));
            Die(s);
        }
        return;
    }
    if (!Handshake(s, plan == 0 ? kSurvive : plan)) return;
    // Everything the host queued before the handshake is ahead of its go.
    s.ServeUntil([&] { return s.goSeen; }, 15000);
    switch (plan) {
    case kKillInSync:
        s.Link().Send(s.Message(kSyncArmedID));
        // The result is ignored, so the worker dies even if no synchronous request came in time.
        // Die does not return, so control cannot run on into the next case.
        s.ServeUntil([&] { return s.syncRequestsSeen > 0; }, 15000, false);
        Sleep(random.Below(200));
        Die(s);
    case kKillHoldingMutex: {
        RawBitmap bitmap;
        if (!bitmap.Create(s.BitmapBase(), kWidth, kHeight) || !bitmap.Lock()) return;
        // Only the top 16 of 32 rows are drawn, and the update is announced with the mutex still
        // locked, so the host is told of a picture it cannot lock.
        bitmap.FillRows(0, kHeight / 2, 0xFFFF0000u);
        const RECT top = {0, 0, kWidth, kHeight / 2};
        bitmap.SetDirty(top);
        s.Link().Send(BitmapUpdate(s));
        Sleep(50 + random.Below(350));
        Die(s);
    }
    case kKillMidFrame: {
        RawBitmap bitmap;
        if (!bitmap.Create(s.BitmapBase(), kWidth, kHeight)) return;
        StreamFrames(s, bitmap, static_cast<int>(random.Below(4)), static_cast<int>(random.Below(kHeight)),
                     20000);
        return;
    }
    case kKillByHost: {
        RawBitmap bitmap;
        if (!bitmap.Create(s.BitmapBase(), kWidth, kHeight)) return;
        // No kill point is given: frames keep coming for up to 30 s unless the session ends first.
        StreamFrames(s, bitmap, -1, -1, 30000);
        return;
    }
    default:
        s.ServeUntil([] { return false; }, 60000);
        return;
    }
}

// Answers the first ping only after the host has given up on it; later pings
// get an answer for an old serial and one for a serial not yet used first.
void AnswerLate(RawSession& s) {
    int answered = 0;
    int32_t previousSerial = -1;
    while (!s.Ended()) {
        Packet packet;
        if (!s.Link().Next(&packet, 60000)) return;
        if (packet.MessageID() != kPingID || packet.kind != TRELM_REQUEST_SYNC) {
            s.HandleCommon(packet);
            continue;
        }
        const uint32_t nonce = static_cast<uint32_t>(packet.Int(12));
        // Same three values as the good worker's ping answer: the nonce, one session made, no
        // unexpected messages.
        auto answer = [&](int32_t serial, uint32_t value) {
            Frame reply = s.Header(s.HostID(), s.GroupID());
            reply.U32(value).U32(1).U32(0);
            s.Link().Respond(serial, reply);
        };
        if (answered == 0) {
            Sleep(1500);
        } else {
            // For serial 41 after 40, answers go out for 40, 42 and then 41. The two wrong ones
            // carry an altered nonce, so a mismatched answer shows in its value.
            answer(previousSerial, nonce ^ 0x5555u);
            answer(packet.serial + 1, nonce ^ 0xAAAAu);
        }
        answer(packet.serial, nonce);
        previousSerial = packet.serial;
        ++answered;
    }
}

}  // namespace

// True means the mode is known, even if its handshake failed; false leaves the mode to the caller.
bool RunFault(const std::string& mode, RawSession& s, char plan) {
    if (mode == "kill") {
        RunKillPlan(s, plan);
        return true;
    }
    if (mode == "hang") {
        if (Handshake(s, kSurvive)) s.ServeUntil([] { return false; }, 120000, false);
        return true;
    }
    if (mode == "late") {
        if (Handshake(s, kSurvive)) AnswerLate(s);
        return true;
    }
    if (mode == "stall") {
        // Never reads its channel again.
        if (Handshake(s, kSurvive)) Sleep(120000);
        return true;
    }
    return false;
}

}  // namespace hostile
