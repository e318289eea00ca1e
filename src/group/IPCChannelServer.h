// The worker-side channel: connects back to the host channel named on the
// worker's command line, creates a ServerStub for every session that the host
// opens, and ends the worker thread's message loop (PostQuitMessage) when the
// host asks it to quit (4131) or the host's channel goes away.
//
// Threads: packets and disconnects are handled on the thread that created the
// channel, which must run the message loop that the channel ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "group/GroupChannel.h"
#include "group/HandlerWalk.h"
#include "session/SessionHandler.h"
#include "workerlink/channel.h"

namespace wl {

class IPCChannelServer : public GroupChannel {
public:
    IPCChannelServer() = default;
    // Ends every session, then shuts the base down.
    ~IPCChannelServer() override;

    // Right after construction, on the thread that is to own the channel.
    // `factory` is not owned; it is handed to every ServerStub. False as
    // IPCChannel::Startup: the channel must then be deleted.
    bool InitChannel(const char* name, uint16_t channelID, ServerStubFactory factory);

    // Reads "destipc=", "sid=" and "groupid=" from the command line, records
    // the host as the group's peer and reports this channel's IPC name to it
    // (4136, addressed to the sid value). False, sending nothing, when "sid="
    // is missing or reads as 0.
    bool InitServerByCommandLine(const wchar_t* commandLine);

    // Ends every session of every group (each ServerStub deletes itself) and
    // empties groupMap.
    void EndAllSessions();

    // Unregisters a stub that ends its session; the caller deletes it.
    void DestroySession(uint32_t groupID, uint32_t id) override;
    // Whatever the name: drops the group whose peer went away (its handlers
    // get HandlePeerDisconnect, not deleted) and ends the message loop.
    void OnDisconnect(const char* peerName) override;
    // The registered handler, or a new ServerStub, registered under its own
    // fresh id, for a destination that the group does not hold.
    SessionHandler* FindSessionHandler(uint32_t groupID, uint32_t destID) override;
    // Takes packets only from a host named as some group's peer (by
    // InitServerByCommandLine); nothing before that.
    bool AcceptsSender(uint32_t groupID, uint32_t destID, const SharePacket* packet) override;
    // The check behind AcceptsSender, on the packet's checked sender name.
    bool AcceptsPacketFrom(const std::string& sender) const;
    // Consumes 4131 addressed to the channel: ends all sessions and the loop.
    bool HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                              uint32_t destID) override;

private:
    ServerStubFactory factory = nullptr;
    // Walks of EndAllSessions and OnDisconnect in progress (under the
    // channel's lock: a stub may end its session from any thread).
    std::vector<HandlerWalk*> walks;
};

}  // namespace wl
