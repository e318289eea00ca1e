// Where a host stub registers its session: the host channel (a layer above),
// reached through the session directory, which knows which channels are host
// channels. A stub knows the channel only through this interface.
//
// Thread: the host channel's window thread. Lifetime: the registry does not
// own the handler; the handler leaves (SessionChannel::DestroySession) before
// it goes.
#pragma once

#include <atomic>
#include <cstdint>

namespace wl {

class SessionChannel;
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

// The channels by id, for the sessions: the manager, which owns every
// channel and knows each one's kind, implements it and installs itself while
// it exists (and null once it and its channels are gone).
class SessionDirectory {
public:
    // The channel with that id, or null. Any thread, lock-free; valid while
    // the channel's own window thread runs the caller.
    virtual SessionChannel* GetSessionChannel(uint32_t channelID) const = 0;
    // The host channel with that id, or null (no channel, or a worker
    // channel). Any thread; valid as GetSessionChannel's result.
    virtual SessionRegistry* GetSessionRegistry(uint32_t channelID) const = 0;
    // True when a channel holds that id and its window thread is the caller.
    // Any thread: it reads nothing of a channel that may be going away.
    virtual bool IsOwnerThread(uint32_t channelID) const = 0;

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
