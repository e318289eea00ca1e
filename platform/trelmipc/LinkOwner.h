// What the pipe machinery on the service thread calls back into: the channel
// that owns the pipes.
#pragma once

#include <windows.h>

#include <memory>

namespace trelm {

class InLink;
class Link;
struct Hello;
struct Welcome;

class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // A peer connected to the channel's pipe; the owner takes `pipe`.
    virtual void OnPipeConnected(HANDLE pipe) = 0;
    // A peer's hello, from the process `clientPid` as the pipe reports it.
    // Returns the link to offer it (not yet in use) and fills *welcome, or
    // null to refuse.
    virtual std::shared_ptr<InLink> AcceptHello(const Hello& hello, DWORD clientPid,
                                                Welcome* welcome) = 0;
    // The peer has its welcome: the link goes into use. False if the
    // channel no longer takes links.
    virtual bool RegisterInLink(const std::shared_ptr<InLink>& link) = 0;
    // The pipe of a link in use ended without the owner closing it.
    virtual void OnLinkBroken(const std::shared_ptr<Link>& link) = 0;
};

}  // namespace trelm
