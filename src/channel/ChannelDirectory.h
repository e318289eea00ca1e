// How the layers below the manager find a channel by id. The manager, which owns every
// channel, implements it and installs itself while it exists; sessions keep
// no channel pointer and ask on every use, since a channel may be destroyed
// between two calls.
#pragma once

#include <cstdint>

namespace wl {

class IPCChannel;

class ChannelDirectory {
public:
    // The channel with that id, or null. Any thread, lock-free. The channel
    // stays valid while its own window thread runs the caller (only that
    // thread destroys it).
    virtual IPCChannel* GetChannel(uint32_t id) const = 0;
    // True when a channel holds that id and its window thread is the caller.
    // Any thread: it reads nothing of a channel that may be going away.
    virtual bool IsOwnerThread(uint32_t id) const = 0;

    // The installed directory, or null while there is none (no channel can
    // exist then). Any thread.
    static ChannelDirectory* Current();
    // The manager installs itself when it is made and installs null once it
    // and its channels are gone.
    static void Install(ChannelDirectory* directory);

protected:
    ~ChannelDirectory() = default;
};

}  // namespace wl
