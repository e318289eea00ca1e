// One pipe of a link, driven on the service thread: on the accepting side
// it reads the hello and writes the welcome first; then, on both sides, it
// keeps a read pending whose completion means that the other end has gone
// (exit, crash, kill or an explicit close). Nothing is sent after the
// handshake, so any completion ends the link.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "Handshake.h"
#include "IoService.h"
#include "SrwLock.h"
#include "handles/ScopedHandle.h"

namespace trelm {

class InLink;
class Link;
class LinkOwner;

class PipeSession : public IoOp, public std::enable_shared_from_this<PipeSession> {
public:
    // Takes `pipe`, a freshly connected server end already on the port, and
    // waits for the peer's hello.
    static std::shared_ptr<PipeSession> Accept(IoService& io, HANDLE pipe,
                                               std::weak_ptr<LinkOwner> owner);
    // Takes `pipe`, the client end of an established link, and watches it.
    static std::shared_ptr<PipeSession> Watch(IoService& io, HANDLE pipe,
                                              std::weak_ptr<LinkOwner> owner,
                                              std::weak_ptr<Link> link);

    PipeSession(IoService& io, HANDLE pipe, std::weak_ptr<LinkOwner> owner);
    ~PipeSession() override;

    // Closes the pipe. A pending operation completes without reporting.
    void Close();
    bool InHandshake() const;
    // Still in the handshake `maxTicks` after it began (ClockTicks): the
    // caller closes it.
    bool HandshakeOverdue(int64_t now, int64_t maxTicks) const;

private:
    enum class State { kReadHello, kWriteWelcome, kWatch, kDone };

    void OnIoComplete(DWORD error, DWORD bytes) override;
    // Issues the next operation for the current state; false when the pipe
    // is already closed.
    bool Issue();

    IoService& io_;
    std::weak_ptr<LinkOwner> owner_;
    std::weak_ptr<Link> link_;
    std::shared_ptr<InLink> offered_;
    std::shared_ptr<PipeSession> self_;  // held while an operation is pending
    mutable SrwLock lock_;
    wl::ScopedHandle pipe_;
    std::atomic<State> state_{State::kReadHello};
    int64_t started_;  // ClockTicks
    unsigned char buffer_[sizeof(Hello) + 1];
    Welcome welcome_ = {};
};

}  // namespace trelm
