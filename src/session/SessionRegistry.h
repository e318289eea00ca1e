// Where a host stub registers its session: the host channel (a layer above),
// reached through the channel directory. A stub knows the channel only
// through this interface.
//
// Thread: the host channel's window thread. Lifetime: the registry does not
// own the handler; the handler leaves (IPCChannel::DestroySession) before it
// goes.
#pragma once

#include <cstdint>

namespace wl {

class SessionHandler;

class SessionRegistry {
public:
    // Registers the handler in its group and starts its handshake or the
    // group's worker; false, changing nothing, when it cannot be registered.
    virtual bool CreateSession(SessionHandler* handler) = 0;
    // (Re)starts the handler's handshake watch for its GetHandshakeTimeout()
    // from now; nothing for a handler that is not registered or initialized.
    virtual void WatchHandshake(SessionHandler* handler) = 0;
    // Exit code of the group's last worker that ended or was ended:
    // STILL_ACTIVE when the host had to terminate it, or none has ended.
    virtual uint32_t GetLastExitCode(uint32_t groupID) const = 0;

protected:
    ~SessionRegistry() = default;
};

}  // namespace wl
