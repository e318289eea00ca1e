// The part that the host and worker channels share: the transport
// (IPCChannel), which this channel owns and whose delegate it is, and the
// groups (one per worker process) with their sessions and the peer that sends
// go to. The subclasses say what a packet, a peer's loss and a session's end
// mean on their side.
//
// Threads: the transport's window thread runs everything but the sends and
// GetPeerName (any thread) and DestroySession (as each subclass states).
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "channel/IPCChannel.h"
#include "group/ProcessGroup.h"
#include "session/SessionChannel.h"

namespace wl {

class GroupChannel : public SessionChannel, private IPCChannel::Delegate {
public:
    GroupChannel();
    // The subclass's destructor calls Shutdown first (after
    // CloseListenerDelivery); the transport goes after the groups.
    virtual ~GroupChannel();

    // The transport's start-up (IPCChannel::Startup) and shut-down.
    bool Startup(const std::string& name, uint16_t id);
    void Shutdown();

    IPCChannel& GetTransport() override { return transport; }
    const IPCChannel& GetTransport() const { return transport; }

    // Sends to the group's peer through the transport. Any thread.
    bool SendRequest(uint32_t groupID, const void* data, uint32_t size) override;
    bool SendRequestSync(uint32_t groupID, const void* data, uint32_t size, SharePacket** response,
                         uint32_t reserved1, uint32_t wait, uint32_t reserved2) override;
    bool SendResponse(uint32_t groupID, const void* data, uint32_t size, uint32_t serial) override;
    // Reads the group's peerName under groupMapLock. Any thread.
    std::string GetPeerName(uint32_t groupID) const override;

    // The delivery mode (IPCChannel::SetDelivery), too late once the channel
    // has a group. Window thread.
    bool SetDelivery(uint32_t mode);

    // The transport's, for the layers above and the tests.
    std::string GetIPCName() const { return transport.GetIPCName(); }
    uint16_t GetChannelID() const { return transport.GetChannelID(); }
    const OwnerThread& WindowThread() const { return transport.WindowThread(); }
    const std::shared_ptr<TaskRunner>& GetTaskRunner() const { return transport.GetTaskRunner(); }
    TaskId PostTask(Task task) { return transport.PostTask(std::move(task)); }
    TaskId PostDelayedTask(Task task, uint32_t delayMs) {
        return transport.PostDelayedTask(std::move(task), delayMs);
    }
    bool CancelTask(TaskId id) { return transport.CancelTask(id); }
    Lock& GetLock() { return transport.GetLock(); }
    bool IsDispatching() const { return transport.IsDispatching(); }
    // Destroys this channel once the transport's outermost dispatch has
    // returned (OnDestroyDue); nothing more is dispatched meanwhile.
    void DestroyAfterDispatch() { transport.DestroyAfterDispatch(); }
    bool IsDestroyPending() const { return transport.IsDestroyPending(); }

    // What the transport hands up, on its window thread, in this order for
    // each packet: AcceptsSender (a refused packet is released unseen, as an
    // unroutable one is; SharePacketGetSender names its checked sender),
    // HandleChannelMessage (true when it consumed a packet addressed to the
    // channel), then, under GetLock(), FindSessionHandler and the handler's
    // OnReceivePacket. `stream` is positioned after the routing header.
    virtual bool AcceptsSender(uint32_t groupID, uint32_t destID, const SharePacket* packet) = 0;
    virtual bool HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                                      uint32_t destID) = 0;
    // Called under GetLock(); may create a handler (worker side).
    virtual PacketReceiver* FindSessionHandler(uint32_t groupID, uint32_t destID) = 0;
    // A peer that the transport sent to or heard from has gone.
    virtual void OnDisconnect(const char* peerName) = 0;

protected:
    // First in the subclasses' destructors.
    void CloseListenerDelivery() { transport.CloseListenerDelivery(); }
    void ForgetDisconnected(const std::string& name) { transport.ForgetDisconnected(name); }

    // The groups. Their records change through ProcessGroup's methods; the
    // map's structure only through GroupOf, EraseGroup and ClearGroups, which
    // take groupMapLock exclusively, since senders on other threads read the
    // peer names (GetPeerName). Window thread, unless said otherwise.
    const GroupMap& Groups() const { return groupMap; }
    ProcessGroup* FindGroup(uint32_t groupID);
    const ProcessGroup* FindGroup(uint32_t groupID) const;
    // Any thread, under a shared hold of groupMapLock: the record stays valid
    // as long as the window thread does not erase it (the host never does
    // before its destruction).
    ProcessGroup* FindGroupFromAnyThread(uint32_t groupID);
    // Any thread: unregisters session `id` of the group, if both are there,
    // with groupMapLock held shared throughout, so that a window thread
    // erasing the group (a worker's lost host) waits for it.
    void RemoveHandlerFromAnyThread(uint32_t groupID, uint32_t id);
    // Calls `visit(groupID, group)` on each group in id order; `visit` may
    // change the records, not the map.
    template <typename Visit>
    void ForEachGroup(Visit visit) {
        for (auto& entry : groupMap) visit(entry.first, entry.second);
    }
    // The group, made on first use.
    ProcessGroup& GroupOf(uint32_t groupID);
    void EraseGroup(uint32_t groupID);
    void ClearGroups();

private:
    // Guards the structure of groupMap and every group's peer name against
    // the senders' GetPeerName on other threads. The window thread holds it
    // exclusively around every change of groupMap's structure and every
    // write of a peer name (ProcessGroup takes it); reads on the window
    // thread need no hold. Held briefly, never across a call out of the
    // channel: a send, GetPeerName or a handler call under it deadlocks (a
    // shared hold inside an exclusive one waits for ever). The innermost
    // lock: taken under the channel's lock (a handler's send asks
    // GetPeerName), never around it.
    mutable Lock groupMapLock;
    GroupMap groupMap;

    // IPCChannel::Delegate.
    void OnChannelPacket(SerializeStream& stream, uint32_t groupID, uint32_t destID,
                         const SharePacket* packet) override;
    void OnPeerLost(const char* peerName) override;
    void OnDestroyDue() override;

    // Last of the members: it goes after the groups, once the subclass has
    // shut it down; the listener is joined here.
    IPCChannel transport;

    GroupChannel(const GroupChannel&) = delete;
    GroupChannel& operator=(const GroupChannel&) = delete;
};

}  // namespace wl
