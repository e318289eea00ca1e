#include "Link.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "Handshake.h"
#include "NameClaim.h"
#include "Names.h"
#include "PipeSession.h"
#include "SendFlusher.h"

namespace trelm {
namespace {

// Moves one message over the handshake pipe before `deadline`.
bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD expected,
              const Deadline& deadline) {
    // The pipe is used with overlapped I/O, so an event of its own lets this call wait with a time
    // limit.
    wl::ScopedHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.Get();
    DWORD done = 0;
    BOOL ok = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                    : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    if (!ok) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event.Get(), deadline.RemainingMs()) != WAIT_OBJECT_0) {
            // The system may still write to `overlapped` and `buffer` until the operation has
            // ended, and both can be on the stack. The cancel is therefore followed by a wait for
            // the end, even past the deadline.
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            return false;
        }
    }
    // A reply buffer one byte longer than Welcome exposes messages that are too long: 21 bytes
    // read differ from the 20 expected, and a longer message fails with more data pending.
    if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) return false;
    return done == expected;
}

// What every link's queue holds, in heap bytes.
std::atomic<int64_t> allQueued{0};
// The first limit is for one link's queue, the second for the queues of all links in the process.
const uint32_t kQueueBytes = TRELM_SEND_QUEUE_BYTES;
const uint32_t kQueueTotalBytes = TRELM_SEND_QUEUE_TOTAL_BYTES;
// What the heap adds to each block (its header and rounding), roughly.
const int64_t kHeapBlockOverhead = 16;
// How often a writer whose link the flusher watches looks for space.
const DWORD kFlushPollMs = 5;

// Pause before a set-up that the peer closed is tried again.
const DWORD kConnectRetryMs = 10;

// Bytes from the view's start to the end of its run of like pages, capped at 32 bits. A failed
// query gives 0, which fails the caller's size check.
uint32_t ExtentOf(const void* view) {
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info)) return 0;
    return info.RegionSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.RegionSize);
}

}  // namespace

Link::~Link() = default;

void Link::AttachPipe(std::shared_ptr<PipeSession> pipe) {
    bool close = false;
    {
        // Close sets closed_ before it takes pipeLock_. Either it finds the pipe stored here, or
        // this block sees closed_ and closes the pipe itself; no order leaves a closed link with
        // an open session.
        std::lock_guard<SrwLock> guard(pipeLock_);
        pipe_ = std::move(pipe);
        close = closed_;
    }
    if (close) Close();
}

void Link::Close() {
    closed_ = true;
    std::shared_ptr<PipeSession> pipe;
    {
        std::lock_guard<SrwLock> guard(pipeLock_);
        // Moved out under the lock and closed outside it. A second Close finds null and does
        // nothing more here.
        pipe = std::move(pipe_);
    }
    if (pipe) pipe->Close();
}

std::shared_ptr<InLink> InLink::Create(PeerId peer, uint32_t number) {
    std::shared_ptr<InLink> link = std::make_shared<InLink>(std::move(peer));
    const DWORD pid = GetCurrentProcessId();
    const DWORD total = kRingDataOffset + kRingDataSize;
    link->mapping_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            total, RingObjectName(pid, number).c_str()));
    // Creation also succeeds when the name exists, and then opens the existing object. A ring or
    // event made by somebody else is refused, so `number` must be unused in this process.
    if (!link->mapping_ || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    link->view_.Reset(MapViewOfFile(link->mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!link->view_) return nullptr;
    link->spaceEvent_.Reset(
        CreateEventA(nullptr, FALSE, FALSE, SpaceEventName(pid, number).c_str()));
    if (!link->spaceEvent_ || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    unsigned char* base = static_cast<unsigned char*>(link->view_.Get());
    // The control block lies at the start of the mapping and the ring's bytes at kRingDataOffset;
    // Connect splits its view the same way.
    RingControl* control = new (base) RingControl();
    control->magic = kRingMagic;
    control->version = kRingVersion;
    control->dataSize = kRingDataSize;
    link->reader = RingReader(control, base + kRingDataOffset, kRingDataSize);
    return link;
}

std::shared_ptr<OutLink> OutLink::Make(const char* peer, bool patient) {
    PeerId id;
    id.name = peer;
    std::shared_ptr<OutLink> link = std::make_shared<OutLink>(std::move(id));
    link->patient_ = patient;
    link->ready_.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    return link->ready_ ? link : nullptr;
}

HANDLE OutLink::OpenPipe(const char* peer, uint32_t channelId, bool* busy) {
    *busy = false;
    HANDLE pipe = CreateFileA(ListenPipeName(peer, channelId).c_str(), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        // Busy: the acceptor is between two pipe instances.
        *busy = GetLastError() == ERROR_PIPE_BUSY;
        return INVALID_HANDLE_VALUE;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ULONG serverPid = 0;
    // Only the process that owns the name may answer for it.
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !GetNamedPipeServerProcessId(pipe, &serverPid) || serverPid == 0 ||
        serverPid != NameClaim::OwnerOf(peer)) {
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

bool OutLink::Open(HANDLE first, uint32_t channelId, const Hello& hello, const Deadline& deadline,
                   HANDLE* pipeOut, PeerId* id) {
    const std::string name = Peer().name;
    const std::string path = ListenPipeName(name.c_str(), channelId);
    wl::ScopedHandle pipe(first);
    ULONG serverPid = 0;
    unsigned char reply[sizeof(Welcome) + 1];
    for (;;) {
        while (!pipe) {
            if (Closed() || deadline.Passed()) return false;
            bool busy = false;
            pipe.Reset(OpenPipe(name.c_str(), channelId, &busy));
            if (pipe) break;
            // No instance at all while the name's owner lives: its acceptor
            // is between instances or waits for its next tick.
            if (!busy && NameClaim::OwnerOf(name.c_str()) == 0) return false;
            if (busy) WaitNamedPipeA(path.c_str(), 20);
            else Sleep(kConnectRetryMs);
        }
        if (!GetNamedPipeServerProcessId(pipe.Get(), &serverPid) || serverPid == 0) return false;
        Hello request = hello;
        if (Transfer(pipe.Get(), true, &request, sizeof(request), sizeof(request), deadline) &&
            Transfer(pipe.Get(), false, reply, sizeof(reply), sizeof(Welcome), deadline))
            break;
        // Closed without a welcome: the peer has as many set-ups in
        // progress as it takes, or refused this one. Tried again while the
        // time allows.
        pipe.Close();
        if (Closed() || deadline.Passed()) return false;
        Sleep(kConnectRetryMs);
    }
    Welcome welcome;
    memcpy(&welcome, reply, sizeof(welcome));
    if (welcome.magic != kWelcomeMagic || welcome.version != kProtocolVersion ||
        welcome.ringSize != kRingDataSize)
        return false;

    id->name = name;
    id->pid = serverPid;
    id->nonce = welcome.channelNonce;
    mapping_.Reset(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                    RingObjectName(serverPid, welcome.link).c_str()));
    if (!mapping_) return false;
    view_.Reset(MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view_ || ExtentOf(view_.Get()) < kRingDataOffset + kRingDataSize) return false;
    spaceEvent_.Reset(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                                 SpaceEventName(serverPid, welcome.link).c_str()));
    if (!spaceEvent_) return false;
    unsigned char* base = static_cast<unsigned char*>(view_.Get());
    std::lock_guard<SrwLock> guard(writeLock_);
    writer_ = RingWriter(reinterpret_cast<RingControl*>(base), base + kRingDataOffset,
                         kRingDataSize);
    *pipeOut = pipe.Take();
    return true;
}

void OutLink::Connected(bool ok) {
    {
        std::lock_guard<SrwLock> guard(writeLock_);
        if (ok && !Closed()) {
            state_ = State::kReady;
            if (!queue_.empty() && !watched_) {
                watched_ = true;
                SendFlusher::Get().Watch(shared_from_this());
            }
        } else {
            state_ = State::kFailed;
            DropQueue();
        }
    }
    SetEvent(ready_.Get());
}

// Packets still queued are lost with the link, and their share goes back to the process-wide
// count.
OutLink::~OutLink() { allQueued.fetch_sub(queuedCost_); }

void OutLink::Close() {
    Link::Close();
    // A writer asleep for space or for the set-up must see the end at once.
    if (spaceEvent_) SetEvent(spaceEvent_.Get());
    SetEvent(ready_.Get());
}

void OutLink::WakeReader() {
    // One bit for each waiting reader slot. For mask 5, slot 0 is signalled, slot 1 skipped and
    // slot 2 signalled, and then no bits are left.
    uint32_t slots = writer_.TakeReaderWaiters();
    for (uint32_t slot = 0; slots != 0; ++slot, slots >>= 1) {
        if ((slots & 1) == 0) continue;
        // Events are opened at first use and kept. A failed open is remembered too, so that it is
        // not repeated for each record.
        if (!wakeEvents_[slot] && !wakeOpenFailed_[slot]) {
            const PeerId& peer = Peer();
            wakeEvents_[slot].Reset(OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                               WakeEventName(peer.pid, peer.nonce, slot).c_str()));
            wakeOpenFailed_[slot] = !wakeEvents_[slot];
        }
        if (wakeEvents_[slot]) SetEvent(wakeEvents_[slot].Get());
    }
}

void OutLink::TrackStall(bool full) {
    // A reader that has taken a whole ring's worth since the stall began
    // has caught up: the stall is over. Less progress than that does not
    // buy the writers more waiting.
    if (stalling_ && writer_.KnownHead() - stallHead_ >= kRingDataSize) stalling_ = false;
    if (full && !stalling_) {
        stalling_ = true;
        stallHead_ = writer_.KnownHead();
        stallWaitLeft_ = int64_t(kQueueAfterMs) * 1000 * TicksPerMicro();
    }
}

OutLink::Space OutLink::WaitForSpace(uint32_t length, const Deadline& deadline) {
    RingWriter::Result space = writer_.CheckSpace(length);
    TrackStall(space == RingWriter::Result::kFull);
    if (space == RingWriter::Result::kWritten) return Space::kReady;
    if (Closed() || space == RingWriter::Result::kCorrupt) return Space::kBroken;
    // Every wait is charged to the stall in progress: a reader that keeps
    // taking a ring's worth begins new stalls, each with its allowance, and
    // is waited for as long as it does; one that does not is waited for
    // kQueueAfterMs in all, by all the sends of the stall together.
    int64_t charged = ClockTicks();
    auto look = [&] {
        const int64_t now = ClockTicks();
        if (stalling_) stallWaitLeft_ -= std::min(stallWaitLeft_, now - charged);
        charged = now;
        TrackStall(space == RingWriter::Result::kFull);
    };
    Space result = Space::kStalled;
    for (;;) {
        if (stallWaitLeft_ <= 0) {
            result = Space::kStalled;
            break;
        }
        const int64_t spinEnd = ClockTicks() + std::min(SpinTicks(), stallWaitLeft_);
        unsigned poll = 0;
        bool done = false;
        for (;;) {
            if (Closed() || space == RingWriter::Result::kCorrupt) {
                result = Space::kBroken;
                done = true;
                break;
            }
            if (space == RingWriter::Result::kWritten) {
                result = Space::kReady;
                done = true;
                break;
            }
            if (ClockTicks() >= spinEnd) break;
            SpinPause(poll++);
            space = writer_.CheckSpace(length);
            look();
        }
        if (done) break;
        look();
        if (stallWaitLeft_ <= 0) {
            result = Space::kStalled;
            break;
        }
        if (deadline.Passed()) {
            result = Space::kTimedOut;
            break;
        }
        writer_.SetWriterWaiting(true);
        space = writer_.CheckSpace(length);
        if (space == RingWriter::Result::kFull && !Closed()) {
            const int64_t perMs = 1000 * TicksPerMicro();
            DWORD wait = static_cast<DWORD>((stallWaitLeft_ + perMs - 1) / perMs);
            const DWORD left = deadline.RemainingMs();
            if (left < wait) wait = left;
            // The flusher may take the space event's wake-up: a queue's
            // writer looks again now and then.
            if (watched_ && wait > kFlushPollMs) wait = kFlushPollMs;
            WaitForSingleObject(spaceEvent_.Get(), wait);
            space = writer_.CheckSpace(length);
        }
        writer_.SetWriterWaiting(false);
        look();
    }
    TrackStall(false);
    return result;
}

// Writes the next fragment; callers check for space first. A packet of two and a half kMaxFragment
// becomes three records, the first with kFlagFirst and the third with kFlagLast. An empty packet
// still gives one record of length 0 with both flags, because Done() needs `first` cleared.
bool OutLink::WriteRecord(Cursor& cursor) {
    const uint32_t length = cursor.Length();
    RecordHeader header;
    header.length = length;
    header.flags = cursor.kind | (cursor.first ? uint32_t(kFlagFirst) : 0u) |
                   (length == cursor.left ? uint32_t(kFlagLast) : 0u);
    header.serial = cursor.serial;
    header.total = cursor.total;
    if (writer_.Write(header, cursor.next) != RingWriter::Result::kWritten) return false;
    WakeReader();
    cursor.next += length;
    cursor.left -= length;
    cursor.first = false;
    return true;
}

OutLink::Space OutLink::WriteCursor(Cursor& cursor, const Deadline& deadline) {
    while (!cursor.Done()) {
        const Space space = WaitForSpace(cursor.Length(), deadline);
        if (space != Space::kReady) return space;
        // A packet abandoned half-way is discarded by the reader when the
        // next one starts.
        if (!WriteRecord(cursor)) return Space::kBroken;
    }
    return Space::kReady;
}

bool OutLink::Fits(const Cursor& cursor) const {
    return int64_t(cursor.left) + int64_t(sizeof(Queued)) + 2 * kHeapBlockOverhead <=
           int64_t(kQueueBytes);
}

bool OutLink::Enqueue(const Cursor& cursor) {
    // Counted as the heap holds it: the copy, the entry and a heap header each.
    const int64_t cost = int64_t(cursor.left) + int64_t(sizeof(Queued)) + 2 * kHeapBlockOverhead;
    if (queuedCost_ + cost > int64_t(kQueueBytes)) return false;
    if (allQueued.fetch_add(cost) + cost > int64_t(kQueueTotalBytes)) {
        allQueued.fetch_sub(cost);
        return false;
    }
    Queued queued;
    queued.cost = cost;
    queued.cursor = cursor;
    if (cursor.left != 0) {
        queued.copy.reset(new (std::nothrow) unsigned char[cursor.left]);
        if (!queued.copy) {
            allQueued.fetch_sub(cost);
            return false;
        }
        memcpy(queued.copy.get(), cursor.next, cursor.left);
    }
    queued.cursor.next = queued.copy.get();
    queue_.push_back(std::move(queued));
    queuedCost_ += cost;
    // A link being set up has no ring yet: its set-up hands the queue over.
    if (!watched_ && state_ == State::kReady) {
        watched_ = true;
        SendFlusher::Get().Watch(shared_from_this());
    }
    return true;
}

void OutLink::DropQueue() {
    allQueued.fetch_sub(queuedCost_);
    queuedCost_ = 0;
    queue_.clear();
}

bool OutLink::FlushLocked() {
    if (Closed() || state_ == State::kFailed) {
        DropQueue();
        return false;
    }
    if (state_ == State::kConnecting) return true;
    while (!queue_.empty()) {
        Queued& queued = queue_.front();
        while (!queued.cursor.Done()) {
            const RingWriter::Result space = writer_.CheckSpace(queued.cursor.Length());
            TrackStall(space == RingWriter::Result::kFull);
            if (space == RingWriter::Result::kFull) return true;
            if (space == RingWriter::Result::kCorrupt || !WriteRecord(queued.cursor)) {
                DropQueue();
                return false;
            }
        }
        queuedCost_ -= queued.cost;
        allQueued.fetch_sub(queued.cost);
        queue_.pop_front();
    }
    return true;
}

bool OutLink::Flush() {
    std::unique_lock<SrwLock> guard(writeLock_, std::try_to_lock);
    // The writer that holds the link flushes before it writes.
    if (!guard.owns_lock()) return true;
    if (FlushLocked() && !queue_.empty()) {
        // The mark stays set on return, unlike in WaitForSpace, because the wait for the space
        // event happens outside this call.
        writer_.SetWriterWaiting(true);
        // Room made before the mark was seen wakes nobody: the flusher
        // looks again at once.
        if (writer_.CheckSpace(queue_.front().cursor.Length()) != RingWriter::Result::kFull)
            SetEvent(spaceEvent_.Get());
        return true;
    }
    // Cleared under writeLock_, so the next packet queued registers the link again.
    watched_ = false;
    return false;
}

OutLink::Result OutLink::QueueOrFail(Cursor& cursor, const Deadline& deadline) {
    if (state_ != State::kReady) return Enqueue(cursor) ? Result::kSent : Result::kFailed;
    for (;;) {
        if (writer_.CheckSpace(cursor.Length()) == RingWriter::Result::kCorrupt)
            return Result::kBroken;
        if (Enqueue(cursor)) return Result::kSent;
        // What the queue cannot take waits while the reader keeps up, within
        // the stall's allowance (WaitForSpace), and fails once it is spent.
        if (!FlushLocked()) return Result::kBroken;
        Space space = Space::kReady;
        if (queue_.empty()) {
            space = WriteCursor(cursor, deadline);
            if (space == Space::kReady) return Result::kSent;
            if (space == Space::kStalled && Enqueue(cursor)) return Result::kSent;
        } else {
            space = WaitForSpace(queue_.front().cursor.Length(), deadline);
        }
        switch (space) {
        case Space::kReady: break;
        case Space::kStalled: return Result::kFailed;
        case Space::kTimedOut: return Result::kTimedOut;
        case Space::kBroken: return Result::kBroken;
        }
    }
}

OutLink::Result OutLink::Write(uint32_t kind, int32_t serial, const void* data, uint32_t size,
                               const Deadline& deadline) {
    Cursor cursor;
    cursor.kind = kind;
    cursor.serial = serial;
    cursor.total = size;
    cursor.next = static_cast<const unsigned char*>(data);
    cursor.left = size;
    if (state_ == State::kConnecting) {
        // The first send waits a little for the set-up, which a healthy peer
        // completes in a few milliseconds; a packet that no queue can hold,
        // and any send on a patient link, waits for it to end. Later sends
        // queue behind.
        const bool fits = Fits(cursor) && !patient_;
        if (!fits || !waitedForSetUp_.exchange(true)) {
            // A patient set-up may go on for long while the peer's pipe is
            // busy: past the time a set-up used to take, the packet queues.
            DWORD wait = fits ? kQueueAfterMs : Fits(cursor) ? kPatientWaitMs : INFINITE;
            if (deadline.RemainingMs() < wait) wait = deadline.RemainingMs();
            WaitForSingleObject(ready_.Get(), wait);
        }
    }
    std::lock_guard<SrwLock> guard(writeLock_);
    if (state_ == State::kFailed) return Result::kFailed;
    if (Closed()) return Result::kBroken;
    if (state_ == State::kConnecting) return QueueOrFail(cursor, deadline);
    // Behind what is queued, so that packets keep their order.
    if (!queue_.empty()) {
        if (!FlushLocked()) return Result::kBroken;
        if (!queue_.empty()) return QueueOrFail(cursor, deadline);
    }
    switch (WriteCursor(cursor, deadline)) {
    case Space::kReady: return Result::kSent;
    case Space::kStalled: return QueueOrFail(cursor, deadline);
    case Space::kTimedOut: return Result::kTimedOut;
    case Space::kBroken: return Result::kBroken;
    }
    return Result::kBroken;
}

}  // namespace trelm
