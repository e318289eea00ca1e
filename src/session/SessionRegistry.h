// Where a host stub registers its session: the host channel (a layer above),
// reached through the channel directory. A stub knows the channel only
// through this interface.
//
// Thread: the host channel's window thread. Lifetime: the registry does not
// own the handler; the handler leaves (IPCChannel::DestroySession) before it
// goes.
#pragma once

namespace wl {

class SessionHandler;

class SessionRegistry {
public:
    // Registers the handler in its group and starts its handshake or the
    // group's worker; false, changing nothing, when it cannot be registered.
    virtual bool CreateSession(SessionHandler* handler) = 0;

protected:
    ~SessionRegistry() = default;
};

}  // namespace wl
