// Listens on a channel's pipe: keeps one pipe instance waiting for a
// connection and hands each connected instance to the channel.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "IoService.h"
#include "handles/ScopedHandle.h"
#include "SrwLock.h"

namespace trelm {

class LinkOwner;

class Acceptor : public IoOp, public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(IoService& io, std::string pipeName, std::weak_ptr<LinkOwner> owner);
    ~Acceptor() override;

    // Creates the first instance; fails if the pipe name is taken.
    bool Start();
    // Stops listening; no connection is handed over afterwards.
    void Close();
    // Retries listening after instances could not be created; true while
    // it has to try again.
    bool Tick();

private:
    bool Listen(bool first);
    void OnIoComplete(DWORD error, DWORD bytes) override;

    IoService& io_;
    const std::string pipeName_;
    std::weak_ptr<LinkOwner> owner_;
    std::shared_ptr<Acceptor> self_;  // held while a connect is pending
    SrwLock lock_;
    wl::ScopedHandle pipe_;  // the instance waiting for a connection
    bool closed_ = false;
    bool idle_ = false;  // no instance is waiting: Tick retries
    int failures_ = 0;   // consecutive failed connects
};

}  // namespace trelm
