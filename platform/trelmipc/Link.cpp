#include "Link.h"

#include <mutex>
#include <new>

#include "Handshake.h"
#include "NameClaim.h"
#include "Names.h"
#include "PipeSession.h"

namespace trelm {
namespace {

// Moves one message over the handshake pipe before `deadline`.
bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD expected,
              const Deadline& deadline) {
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
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            return false;
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) return false;
    return done == expected;
}

// Pause before a set-up that the peer closed is tried again.
const DWORD kConnectRetryMs = 10;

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
    if (!link->mapping_ || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    link->view_.Reset(MapViewOfFile(link->mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!link->view_) return nullptr;
    link->spaceEvent_.Reset(
        CreateEventA(nullptr, FALSE, FALSE, SpaceEventName(pid, number).c_str()));
    if (!link->spaceEvent_ || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    unsigned char* base = static_cast<unsigned char*>(link->view_.Get());
    RingControl* control = new (base) RingControl();
    control->magic = kRingMagic;
    control->version = kRingVersion;
    control->dataSize = kRingDataSize;
    link->reader = RingReader(control, base + kRingDataOffset, kRingDataSize);
    return link;
}

std::shared_ptr<OutLink> OutLink::Connect(const char* peer, uint32_t channelId, const Hello& hello,
                                          const Deadline& deadline, HANDLE* pipeOut) {
    const std::string path = ListenPipeName(peer, channelId);
    wl::ScopedHandle pipe;
    ULONG serverPid = 0;
    unsigned char reply[sizeof(Welcome) + 1];
    for (;;) {
        for (;;) {
            pipe.Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            if (pipe) break;
            // Busy: the acceptor is between two pipe instances.
            if (GetLastError() != ERROR_PIPE_BUSY || deadline.Passed()) return nullptr;
            WaitNamedPipeA(path.c_str(), 20);
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) return nullptr;
        // Only the process that owns the name may answer for it.
        if (!GetNamedPipeServerProcessId(pipe.Get(), &serverPid) || serverPid == 0 ||
            serverPid != NameClaim::OwnerOf(peer))
            return nullptr;
        Hello request = hello;
        if (Transfer(pipe.Get(), true, &request, sizeof(request), sizeof(request), deadline) &&
            Transfer(pipe.Get(), false, reply, sizeof(reply), sizeof(Welcome), deadline))
            break;
        // Closed without a welcome: the peer has as many set-ups in
        // progress as it takes, or refused this one. Tried again while the
        // time allows.
        if (deadline.Passed()) return nullptr;
        Sleep(kConnectRetryMs);
    }
    Welcome welcome;
    memcpy(&welcome, reply, sizeof(welcome));
    if (welcome.magic != kWelcomeMagic || welcome.version != kProtocolVersion ||
        welcome.ringSize != kRingDataSize)
        return nullptr;

    PeerId id;
    id.name = peer;
    id.pid = serverPid;
    id.nonce = welcome.channelNonce;
    std::shared_ptr<OutLink> link = std::make_shared<OutLink>(std::move(id));
    link->mapping_.Reset(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                          RingObjectName(serverPid, welcome.link).c_str()));
    if (!link->mapping_) return nullptr;
    link->view_.Reset(MapViewOfFile(link->mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!link->view_ || ExtentOf(link->view_.Get()) < kRingDataOffset + kRingDataSize)
        return nullptr;
    link->spaceEvent_.Reset(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                                       SpaceEventName(serverPid, welcome.link).c_str()));
    if (!link->spaceEvent_) return nullptr;
    unsigned char* base = static_cast<unsigned char*>(link->view_.Get());
    link->writer_ = RingWriter(reinterpret_cast<RingControl*>(base), base + kRingDataOffset,
                               kRingDataSize);
    *pipeOut = pipe.Take();
    return link;
}

OutLink::~OutLink() {
    for (HANDLE event : wakeEvents_)
        if (event != nullptr) CloseHandle(event);
}

void OutLink::Close() {
    Link::Close();
    // A writer asleep for space must see the end at once.
    SetEvent(spaceEvent_.Get());
}

void OutLink::WakeReader() {
    uint32_t slots = writer_.TakeReaderWaiters();
    for (uint32_t slot = 0; slots != 0; ++slot, slots >>= 1) {
        if ((slots & 1) == 0) continue;
        if (wakeEvents_[slot] == nullptr && !wakeOpenFailed_[slot]) {
            const PeerId& peer = Peer();
            wakeEvents_[slot] = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                           WakeEventName(peer.pid, peer.nonce, slot).c_str());
            wakeOpenFailed_[slot] = wakeEvents_[slot] == nullptr;
        }
        if (wakeEvents_[slot] != nullptr) SetEvent(wakeEvents_[slot]);
    }
}

OutLink::Space OutLink::WaitForSpace(uint32_t length, const Deadline& deadline) {
    RingWriter::Result space = writer_.CheckSpace(length);
    // A reader that has taken a whole ring's worth since the stall began
    // has caught up: the stall is over. Less progress than that does not
    // buy the writer a new wait.
    if (stalling_ && writer_.KnownHead() - stallHead_ >= kRingDataSize) stalling_ = false;
    if (space == RingWriter::Result::kWritten) return Space::kReady;
    if (Closed() || space == RingWriter::Result::kCorrupt) return Space::kBroken;
    if (!stalling_) {
        stalling_ = true;
        stallHead_ = writer_.KnownHead();
        stallLeftTicks_ = int64_t(kStallMs) * 1000 * TicksPerMicro();
    }
    if (stallLeftTicks_ <= 0) return Space::kStalled;
    const int64_t began = ClockTicks();
    const int64_t stallEnd = began + stallLeftTicks_;
    Space result = Space::kStalled;
    for (;;) {
        const int64_t spinEnd = ClockTicks() + SpinTicks();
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
        }
        if (done) break;
        const int64_t now = ClockTicks();
        if (now >= stallEnd) {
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
            const DWORD stallLeft = static_cast<DWORD>((stallEnd - now + perMs - 1) / perMs);
            const DWORD left = deadline.RemainingMs();
            WaitForSingleObject(spaceEvent_.Get(), left < stallLeft ? left : stallLeft);
            space = writer_.CheckSpace(length);
        }
        writer_.SetWriterWaiting(false);
    }
    stallLeftTicks_ -= ClockTicks() - began;
    if (stalling_ && writer_.KnownHead() - stallHead_ >= kRingDataSize) stalling_ = false;
    return result;
}

OutLink::Result OutLink::Write(uint32_t kind, int32_t serial, const void* data, uint32_t size,
                               const Deadline& deadline) {
    std::lock_guard<SrwLock> guard(writeLock_);
    const unsigned char* next = static_cast<const unsigned char*>(data);
    uint32_t left = size;
    bool first = true;
    do {
        const uint32_t length = left < kMaxFragment ? left : kMaxFragment;
        RecordHeader header;
        header.length = length;
        header.flags = kind | (first ? uint32_t(kFlagFirst) : 0u) |
                       (length == left ? uint32_t(kFlagLast) : 0u);
        header.serial = serial;
        header.total = size;
        // A packet abandoned half-way is discarded by the reader when the
        // next one starts.
        switch (WaitForSpace(length, deadline)) {
        case Space::kReady: break;
        case Space::kStalled: return Result::kFailed;
        case Space::kTimedOut: return Result::kTimedOut;
        case Space::kBroken: return Result::kBroken;
        }
        if (writer_.Write(header, next) != RingWriter::Result::kWritten) return Result::kBroken;
        WakeReader();
        next += length;
        left -= length;
        first = false;
    } while (left != 0);
    return Result::kSent;
}

}  // namespace trelm
