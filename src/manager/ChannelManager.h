// The process-wide owner of every channel, in 64 slots indexed by channel id.
#pragma once

#include <cstdint>
#include <string>

namespace wl {

class IPCChannel;

class ChannelManager {
public:
    static constexpr uint32_t kSlotCount = 64;

    // The process's manager, made on first use (safe from any thread).
    static ChannelManager& Instance();

    // The channel in that slot; null for an empty slot or an id of 64 or more.
    // Lock-free: may be called from any thread that sends.
    IPCChannel* GetChannel(uint32_t id) const;
    // Takes ownership. False for an id of 64 or more or a taken slot.
    bool AddChannel(uint32_t id, IPCChannel* channel);
    // Clears the slot first, then destroys the channel. False for a bad id or
    // an empty slot. Must run on the channel's own thread, never from inside
    // that channel's dispatch.
    bool DestroyChannel(uint32_t id);

    // False for null; otherwise keeps a copy of the text.
    bool SetServerAppConfig(const wchar_t* text);
    std::wstring GetServerAppConfig() const;

    // Destroys the channels still held, in slot order.
    ~ChannelManager();

private:
    ChannelManager() = default;
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    IPCChannel* volatile slots_[kSlotCount] = {};
    std::wstring serverAppConfig_;
};

// 0, 1, 2, ... for the life of the process (atomic).
int32_t NextAscendingID();

}  // namespace wl
