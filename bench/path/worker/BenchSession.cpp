/*
 * The worker's end of the benchmark: OnSessionMessage picks a handler by message id, and the
 * handler reads its fields from the stream in a fixed order and answers through Send or the host's
 * function table. OnFrame depends on OnResize, which must have made the bitmap first. The sink
 * totals belong to the process object, while the text buffers and the prepared echo body stay with
 * the session and are reused between messages. A handler returns false when it refuses a message
 * or cannot answer it.
 */
#include "BenchSession.h"

#include <windows.h>

#include "Clock.h"
#include "PathProtocol.h"

namespace pathbench {

using namespace bench;

BenchSession::BenchSession(ServerStubFuncs* funcs, WorkerProcess* process)
    : wlapp::ServerSessionAdapter(funcs), process_(process) {}

BenchSession::~BenchSession() {
    // The session owns both the prepared echo body and the current bitmap.
    DestroySerialize(responseBody_);
    DeleteBitmap(bitmap_);
}

void BenchSession::Close() {
    if (Funcs()) Funcs()->Close(Funcs()->context);
}

void BenchSession::OnRelease() { process_->OnSessionReleased(this); }

bool BenchSession::Send(IPCMessage& message) { return ServerSessionAdapter::Send(&message); }

bool BenchSession::OnSessionMessage(uint32_t messageID, void* stream) {
    switch (messageID) {
    case kReadyID: {
        // The answer carries the process id, which tells the host which worker serves the session.
        ValuesMessage ack(kReadyAckID, GetCurrentProcessId());
        return Send(ack);
    }
    case kEchoID:
        return OnEcho(stream);
    case kSinkResetID: {
        uint32_t expected = 0;
        ReadSerialize(stream, expected);
        process_->ResetSink(expected);
        return true;
    }
    case kSinkDataID:
        return OnSinkData(stream);
    case kFloodID:
        return OnFlood(stream);
    case kFrameID:
        return OnFrame(stream);
    case kPingBackID:
        return OnPingBack(stream);
    default:
        return false;
    }
}

// Answers with a body that makes the response packet as long as the request.
bool BenchSession::OnEcho(void* stream) {
    ReadSerialize(stream, payload_);
    // The response comes to chars + kResponseOverhead, which equals the payload plus
    // kRequestOverhead, the length of the request.
    const uint32_t chars = static_cast<uint32_t>(payload_.size()) + (kRequestOverhead - kResponseOverhead);
    // Rebuilt only when the length changes, so repeated echoes of one size do not pay for
    // serializing the body again.
    if (!responseBody_ || chars != responseChars_) {
        DestroySerialize(responseBody_);
        responseBody_ = CreateSerialize();
        if (!responseBody_) return false;
        outgoing_.assign(chars, 'r');
        WriteSerialize(responseBody_, outgoing_);
        responseChars_ = chars;
    }
    return Funcs() && Funcs()->Respond(Funcs()->context, responseBody_);
}

bool BenchSession::OnSinkData(void* stream) {
    ReadSerialize(stream, payload_);
    // Counts whole packets, overhead included. A false result means that more are expected, which
    // is no failure, so nothing is sent until the last one arrives.
    if (!process_->CountSink(static_cast<uint32_t>(payload_.size()) + kRequestOverhead)) return true;
    SinkDoneMessage done(process_->SinkPackets(), process_->SinkBytes());
    return Send(done);
}

bool BenchSession::OnFlood(void* stream) {
    uint32_t count = 0, packetSize = 0;
    ReadSerialize(stream, count);
    ReadSerialize(stream, packetSize);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length
    // for a packet smaller than the overhead.
    if (packetSize < kMinPacket || packetSize > kMaxPacket) return false;
    outgoing_.assign(packetSize - kRequestOverhead, 'f');
    // Built once and sent `count` times, so the loop holds little but the sending. A count of 0
    // sends nothing and succeeds.
    PayloadMessage data(kFloodDataID, outgoing_);
    for (uint32_t i = 0; i < count; ++i)
        if (!Send(data)) return false;
    return true;
}

// Stamps the rectangle (sequence number and the time, read just before the
// copy into the shared bitmap), publishes it and announces it.
bool BenchSession::OnFrame(void* stream) {
    RECT rect = {};
    uint32_t sequence = 0, wantTimes = 0;
    ReadSerialize(stream, rect);
    ReadSerialize(stream, sequence);
    ReadSerialize(stream, wantTimes);
    if (!bitmap_ || !Funcs()) return false;
    // The rectangle must lie inside the bitmap, be wide enough for the stamp in its first row and
    // have at least one row; the writes below rely on this.
    if (rect.left < 0 || rect.top < 0 || rect.right > bitmapSize_.cx || rect.bottom > bitmapSize_.cy ||
        rect.right - rect.left < kStampPixels || rect.bottom <= rect.top)
        return false;

    const int64_t stamp = Now();
    VaskelBitmapLock lock = {};
    if (!LockBitmapBits(bitmap_, &lock, &rect)) return false;
    uint32_t* first = static_cast<uint32_t*>(lock.bits);
    first[0] = sequence;
    // The time is split into its low and high 32 bits, one pixel each; a reader joins them as
    // first[1] | first[2] << 32.
    first[1] = static_cast<uint32_t>(static_cast<uint64_t>(stamp));
    first[2] = static_cast<uint32_t>(static_cast<uint64_t>(stamp) >> 32);
    // The stride is in bytes, hence the step through a byte pointer. The sequence number is
    // repeated in the very last pixel, so that a reader can compare both ends of the rectangle.
    uint32_t* lastRow = reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(lock.bits) +
                                                    size_t(lock.height - 1) * lock.stride);
    lastRow[lock.width - 1] = sequence;
    UnlockBitmapBits(bitmap_, 0);

    if (!Funcs()->UpdateBitmap(Funcs()->context, bitmap_, rect)) return false;
    // Read after the update and before the announcement, so the time from `stamp` to here covers
    // the copy and the publishing but not the message.
    const int64_t published = Now();
    workerlink::BitmapUpdateMessage update(bitmapSize_.cx, bitmapSize_.cy);
    if (!Send(update)) return false;
    if (!wantTimes) return true;
    // After the announcement, so that it does not delay the picture.
    FrameTimesMessage times(sequence, static_cast<uint64_t>(stamp), static_cast<uint64_t>(published));
    return Send(times);
}

bool BenchSession::OnPingBack(void* stream) {
    uint32_t sequence = 0;
    ReadSerialize(stream, sequence);
    // Fills the packet up to kPongPacket. This is done before the clock is read on the next line,
    // so building the filler does not age the time sent.
    outgoing_.assign(kPongPacket - kPongFixed, 'p');
    PongMessage pong(sequence, static_cast<uint64_t>(Now()), outgoing_);
    return Send(pong);
}

bool BenchSession::OnResize(int32_t width, int32_t height) {
    if (width < 1 || height < 1 || !Funcs()) return false;
    DeleteBitmap(bitmap_);
    // Cleared before the new bitmap is made: if that fails, bitmap_ is null and the size is zero,
    // and OnFrame refuses to draw. The host is told of the new size only once the bitmap exists.
    bitmapSize_ = {};
    bitmap_ = CreateMemBitmap(width, height);
    if (!bitmap_) return false;
    bitmapSize_.cx = width;
    bitmapSize_.cy = height;
    return Funcs()->CreateBitmap(Funcs()->context, width, height);
}

}  // namespace pathbench
