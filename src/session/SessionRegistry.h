// Where a host stub registers its session: the host channel (a layer above),
// reached through the session directory, which knows which channels are host
// channels. A stub knows the channel only through this interface.
//
// Thread: the host channel's window thread. Lifetime: the registry does not
// own the handler; the handler leaves (IPCChannel::DestroySession) before it
// goes.
#pragma once

#include <atomic>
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

// The host channels by id, for the host stubs: the manager, which knows each
// channel's kind, implements it and installs itself while it exists.
class SessionDirectory {
public:
    // The host channel with that id, or null (no channel, or a worker
    // channel). Any thread; valid as ChannelDirectory::GetChannel's result.
    virtual SessionRegistry* GetSessionRegistry(uint32_t channelID) const = 0;

    // The installed directory, or null. Any thread.
    static SessionDirectory* Current() { return current_.load(); }
    static void Install(SessionDirectory* directory) { current_.store(directory); }
    // The host channel with that id through the installed directory, or null.
    static SessionRegistry* Find(uint32_t channelID) {
        const SessionDirectory* directory = Current();
        return directory != nullptr ? directory->GetSessionRegistry(channelID) : nullptr;
    }

protected:
    ~SessionDirectory() = default;

private:
    static inline std::atomic<SessionDirectory*> current_{nullptr};
};

}  // namespace wl
