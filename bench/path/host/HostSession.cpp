/*
 * Wraps one client stub: requests go out through its function table, and its callbacks turn what
 * the worker sends into counts, times and sequence numbers that the measuring code polls. A
 * picture passes through ExpectFrame, OnBitmapSize, OnInvalidate and then the worker's own times,
 * and each step relies on what the one before it stored. Callbacks may run on the listener thread,
 * so values the pump waits for are written last and followed by a wake-up.
 */
#include "HostSession.h"

#include <Vaskel32.h>

#include "Clock.h"
#include "PathProtocol.h"

namespace pathbench {

using namespace bench;

HostSession::HostSession(unsigned int channelID, uint32_t groupID, GroupCounters* counters,
                         const std::wstring& workerExe)
    : workerExe_(workerExe),
      channelID_(channelID),
      groupID_(groupID),
      counters_(counters),
      pumpThread_(GetCurrentThreadId()) {}

HostSession::~HostSession() {
    if (funcs_) DestroyClientStub(funcs_);
}

bool HostSession::Start() {
    funcs_ = CreateClientStub(channelID_, Callbacks(), groupID_, nullptr, workerExe_.c_str(),
                              L"pathbench");
    if (!funcs_) return false;
    // Queued until the handshake completes (Send reports false for that).
    ValuesMessage ready(kReadyID);
    Send(ready);
    return true;
}

bool HostSession::Send(IPCMessage& message) {
    return funcs_ && funcs_->Send(funcs_->context, WL_MESSAGE_ARG(&message));
}

bool HostSession::SendSync(IPCMessage& message, void* reply, uint32_t waitMs) {
    return funcs_ && funcs_->SendSync(funcs_->context, WL_MESSAGE_ARG(&message), waitMs, reply);
}

bool HostSession::Resize(int32_t width, int32_t height) {
    return funcs_ && funcs_->Resize(funcs_->context, width, height);
}

void HostSession::ExpectFrame(uint32_t sequence, const RECT& rect) {
    // Sequence 0 stands for no picture expected: OnInvalidate then notes the time and checks
    // nothing more.
    frameExpected_ = sequence;
    frameRect_ = rect;
}

void HostSession::OnBitmapSize(const SIZE*) { bitmapSizeAt_ = Now(); }

void HostSession::WakePump() {
    // WM_NULL does nothing when dispatched, but it brings the pump out of GetMessageW so that it
    // can test its condition again.
    if (GetCurrentThreadId() != pumpThread_) PostThreadMessageW(pumpThread_, WM_NULL, 0, 0);
}

bool HostSession::OnSessionMessage(uint32_t messageID, void* stream) {
    switch (messageID) {
    case kReadyAckID: {
        uint32_t pid = 0;
        ReadSerialize(stream, pid);
        workerPid_ = pid;
        WakePump();
        return true;
    }
    case kSinkDoneID:
        ReadSerialize(stream, counters_->sinkPackets);
        ReadSerialize(stream, counters_->sinkBytes);
        counters_->sinkDone = true;
        WakePump();
        return true;
    case kFloodDataID:
        ReadSerialize(stream, payload_);
        // Equality wakes the pump once, at the batch's last packet, rather than for every packet.
        if (++floodPackets_ == floodExpected_) WakePump();
        return true;
    case kFrameTimesID: {
        uint32_t sequence = 0;
        uint64_t before = 0, after = 0;
        ReadSerialize(stream, sequence);
        ReadSerialize(stream, before);
        ReadSerialize(stream, after);
        // OnInvalidate sets frameSeen_ once the stamps match, so times for a picture that failed
        // its checks are dropped here.
        if (sequence != frameSeen_) return true;
        // The three spans join end to end. With 10 ticks per microsecond, before 1000, after 1400,
        // size message at 1500 and invalidate at 1900 give 40 us, 10 us and 40 us.
        updateUs_ = TicksToUs(static_cast<int64_t>(after - before));
        announceUs_ = TicksToUs(bitmapSizeAt_ - static_cast<int64_t>(after));
        readUs_ = TicksToUs(invalidateAt_ - bitmapSizeAt_);
        frameTimesSeen_ = sequence;
        return true;
    }
    case kPongID: {
        // Taken before the fields are read, so that decoding them does not count towards the trip.
        const int64_t now = Now();
        uint32_t sequence = 0;
        uint64_t sentAt = 0;
        ReadSerialize(stream, sequence);
        ReadSerialize(stream, sentAt);
        pongSentAt_ = static_cast<int64_t>(sentAt);
        pongReceivedAt_ = now;
        pongSeen_ = sequence;
        WakePump();
        return true;
    }
    default:
        return false;
    }
}

// The pixels are in the stub's memory bitmap by now: read the stamps back
// out of it, as a host that paints them would read them.
void HostSession::OnInvalidate(const RECT* changed) {
    if (!changed) return;
    const RECT& rect = *changed;
    invalidateAt_ = Now();
    if (frameExpected_ == 0) return;
    // The changed area may be larger than the published rectangle, but it has to cover it.
    if (rect.left > frameRect_.left || rect.top > frameRect_.top || rect.right < frameRect_.right ||
        rect.bottom < frameRect_.bottom) {
        ++badFrames_;
        return;
    }
    uint32_t bitmap = 0;
    if (!funcs_->GetBitmap(funcs_->context, &bitmap) || !bitmap) {
        ++badFrames_;
        return;
    }
    // Zero until read: if a lock fails, the comparison below fails too, since frameExpected_ is
    // not 0 here, and the picture counts as bad.
    uint32_t stamp[kStampPixels] = {};
    uint32_t last = 0;
    VaskelBitmapLock lock = {};
    RECT first = {frameRect_.left, frameRect_.top, frameRect_.left + kStampPixels, frameRect_.top + 1};
    if (LockBitmapBits(bitmap, &lock, &first)) {
        const uint32_t* pixels = static_cast<const uint32_t*>(lock.bits);
        for (int i = 0; i < kStampPixels; ++i) stamp[i] = pixels[i];
        UnlockBitmapBits(bitmap, 0);
    }
    RECT corner = {frameRect_.right - 1, frameRect_.bottom - 1, frameRect_.right, frameRect_.bottom};
    if (LockBitmapBits(bitmap, &lock, &corner)) {
        last = *static_cast<const uint32_t*>(lock.bits);
        UnlockBitmapBits(bitmap, 0);
    }
    // Taken after both reads, so the latency includes getting the pixels out of the bitmap.
    const int64_t now = Now();
    if (stamp[0] != frameExpected_ || last != frameExpected_) {
        ++badFrames_;
        return;
    }
    // The worker's 64-bit stamp spans two pixels, low half first: 5 in stamp[1] and 1 in stamp[2]
    // give 0x100000005.
    const int64_t stampedAt = static_cast<int64_t>(uint64_t(stamp[1]) | (uint64_t(stamp[2]) << 32));
    frameLatencyUs_ = TicksToUs(now - stampedAt);
    frameSeen_ = frameExpected_;
}

}  // namespace pathbench
