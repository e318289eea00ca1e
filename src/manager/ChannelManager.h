// The process-wide owner of every channel, in 64 slots indexed by channel id.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/Lock.h"
#include "group/LaunchSettings.h"
#include "session/SessionRegistry.h"

namespace wl {

class GroupChannel;
class IPCChannelClient;
class IPCChannelServer;

// The session directory and the launch settings of the layers below while it
// exists. It knows each slot's kind from the way the channel was added, so
// that nobody has to ask a channel what it is.
class ChannelManager : public SessionDirectory, public LaunchSettings {
public:
    static constexpr uint32_t kSlotCount = 64;

    // The process's manager, made on first use (safe from any thread).
    static ChannelManager& Instance();
    // Library unload (DLL_PROCESS_DETACH, under the loader lock): destroys the
    // manager, and with it the channels still held in slot order, without
    // ever waiting without a time-out, then unregisters the channels' window
    // class. A later Instance() makes a new, empty manager.
    static void DestroyInstance();

    // The channel in that slot; null for an empty slot or an id of 64 or more.
    // Lock-free: may be called from any thread that sends.
    GroupChannel* GetChannel(uint32_t id) const;
    // Takes ownership. False for an id of 64 or more or a taken slot. A
    // channel added as a host or worker channel is found as one below; one
    // added plainly (a test's) is neither.
    bool AddChannel(uint32_t id, GroupChannel* channel);
    bool AddHostChannel(uint32_t id, IPCChannelClient* channel);
    bool AddWorkerChannel(uint32_t id, IPCChannelServer* channel);
    // The slot's channel if it is a host (worker) channel, else null. Any
    // thread, lock-free; valid as GetChannel's result.
    IPCChannelClient* GetHostChannel(uint32_t id) const;
    IPCChannelServer* GetWorkerChannel(uint32_t id) const;
    SessionChannel* GetSessionChannel(uint32_t channelID) const override;
    SessionRegistry* GetSessionRegistry(uint32_t channelID) const override;
    bool IsOwnerThread(uint32_t id) const override;
    // Clears the slot first, then destroys the channel. False for a bad id or
    // an empty slot. Runs on the channel's own thread.
    //
    // Called from inside that channel's own dispatch (a packet handler, a
    // disconnect, a timer or a launch report of the channel, at any depth),
    // the slot is cleared at once, so GetChannel(id) is null and sends through
    // the id fail from then on, but the object is deleted by its window
    // procedure only once the outermost dispatch has returned; nothing more
    // is dispatched to it meanwhile. A new channel under the same id made
    // before that cannot open its library channel, which the old one still
    // holds: its start-up fails (IPCChannel::Startup).
    bool DestroyChannel(uint32_t id);

    // False for null; otherwise keeps a copy of the text.
    bool SetServerAppConfig(const wchar_t* text);
    std::wstring GetServerAppConfig() const override;

    // Destroys the channels still held, in slot order.
    virtual ~ChannelManager();

private:
    ChannelManager() = default;
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    bool Add(uint32_t id, GroupChannel* channel, IPCChannelClient* host, IPCChannelServer* worker);

    std::atomic<GroupChannel*> slots_[kSlotCount] = {};
    // The same channel seen as its kind, set after the slot and cleared
    // before it; a reader takes it only while the slot holds that channel.
    std::atomic<IPCChannelClient*> hosts_[kSlotCount] = {};
    std::atomic<IPCChannelServer*> workers_[kSlotCount] = {};
    // The window thread of each slot's channel, recorded by AddChannel.
    std::atomic<DWORD> owners_[kSlotCount] = {};
    std::wstring serverAppConfig_;
    mutable Lock configLock_;
};

// 0, 1, 2, ... for the life of the process (atomic).
int32_t NextAscendingID();

}  // namespace wl
