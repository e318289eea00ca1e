/*
 * Runs one pipe with overlapped I/O, a single operation at a time. Issue starts the operation that
 * state_ calls for, and OnIoComplete judges its result and moves to the next state: an accepted
 * pipe goes from reading the hello through writing the welcome to watching, while Watch starts at
 * the last step. self_ keeps the session alive during an operation, and lock_ guards pipe_ between
 * Close and Issue.
 */
#include "PipeSession.h"

#include <cstring>
#include <mutex>

#include "Clock.h"
#include "Link.h"
#include "LinkOwner.h"

namespace trelm {

PipeSession::PipeSession(IoService& io, HANDLE pipe, std::weak_ptr<LinkOwner> owner)
    : io_(io), owner_(std::move(owner)), pipe_(pipe), started_(ClockTicks()) {}

PipeSession::~PipeSession() = default;

std::shared_ptr<PipeSession> PipeSession::Accept(IoService& io, HANDLE pipe,
                                                 std::weak_ptr<LinkOwner> owner) {
    std::shared_ptr<PipeSession> session =
        std::make_shared<PipeSession>(io, pipe, std::move(owner));
    session->state_ = State::kReadHello;
    if (!session->Issue()) return nullptr;
    return session;
}

std::shared_ptr<PipeSession> PipeSession::Watch(IoService& io, HANDLE pipe,
                                                std::weak_ptr<LinkOwner> owner,
                                                std::weak_ptr<Link> link) {
    std::shared_ptr<PipeSession> session =
        std::make_shared<PipeSession>(io, pipe, std::move(owner));
    if (!io.Associate(pipe)) return nullptr;  // the session closes the pipe
    session->link_ = std::move(link);
    session->state_ = State::kWatch;
    if (!session->Issue()) return nullptr;
    return session;
}

void PipeSession::Close() {
    std::lock_guard<SrwLock> guard(lock_);
    if (!pipe_) return;
    // Comes first, while the handle is still valid; self_ keeps the buffers alive until the
    // completion arrives.
    CancelIoEx(pipe_.Get(), nullptr);
    pipe_.Close();
}

bool PipeSession::InHandshake() const {
    const State state = state_;
    return state == State::kReadHello || state == State::kWriteWelcome;
}

bool PipeSession::HandshakeOverdue(int64_t now, int64_t maxTicks) const {
    const State state = state_;
    // Time runs from construction and is not restarted in between: hello and welcome share
    // maxTicks.
    return state != State::kWatch && state != State::kDone && now - started_ > maxTicks;
}

bool PipeSession::Issue() {
    std::lock_guard<SrwLock> guard(lock_);
    if (!pipe_) return false;
    self_ = shared_from_this();
    BOOL ok = FALSE;
    switch (state_) {
    case State::kReadHello:
        ok = ReadFile(pipe_.Get(), buffer_, sizeof(buffer_), nullptr, Overlapped());
        break;
    case State::kWriteWelcome:
        ok = WriteFile(pipe_.Get(), &welcome_, sizeof(welcome_), nullptr, Overlapped());
        break;
    case State::kWatch:
    case State::kDone:
        // Watching needs no data: whether this read fails or delivers a byte, its completion ends
        // the session.
        ok = ReadFile(pipe_.Get(), buffer_, 1, nullptr, Overlapped());
        break;
    }
    // A failed call is reported through Issued too, so false from Issue means only that the pipe
    // was already closed.
    io_.Issued(this, ok, ok ? 0 : GetLastError());
    return true;
}

void PipeSession::OnIoComplete(DWORD error, DWORD bytes) {
    // Taken out before Issue can set self_ again; keep holds the session to the end of this call.
    std::shared_ptr<PipeSession> keep = std::move(self_);
    std::shared_ptr<LinkOwner> owner = owner_.lock();
    HANDLE pipe = nullptr;
    {
        std::lock_guard<SrwLock> guard(lock_);
        pipe = pipe_.Get();
    }
    switch (state_) {
    case State::kReadHello: {
        if (error != 0 || bytes != sizeof(Hello) || owner == nullptr || pipe == nullptr) break;
        Hello hello;
        memcpy(&hello, buffer_, sizeof(hello));
        ULONG clientPid = 0;
        if (!GetNamedPipeClientProcessId(pipe, &clientPid)) break;
        // The welcome goes into a member because the overlapped write may still read it after this
        // call has returned.
        offered_ = owner->AcceptHello(hello, clientPid, &welcome_);
        if (offered_ == nullptr) break;
        state_ = State::kWriteWelcome;
        if (Issue()) return;
        break;
    }
    case State::kWriteWelcome: {
        std::shared_ptr<InLink> link = std::move(offered_);
        if (error != 0 || bytes != sizeof(Welcome) || owner == nullptr) break;
        link_ = link;
        state_ = State::kWatch;
        link->AttachPipe(keep);
        // The read is issued before registration, so the link does not go into use unwatched; if
        // Issue returns false, RegisterInLink is not called.
        if (!Issue() || !owner->RegisterInLink(link)) {
            link->Close();
            return;
        }
        return;
    }
    case State::kWatch: {
        state_ = State::kDone;
        std::shared_ptr<Link> link = link_.lock();
        Close();
        if (link != nullptr && !link->Closed() && owner != nullptr) owner->OnLinkBroken(link);
        return;
    }
    case State::kDone:
        return;
    }
    // Failed handshakes end here: the offered link was never registered, so it is released without
    // OnLinkBroken.
    state_ = State::kDone;
    offered_.reset();
    Close();
}

}  // namespace trelm
