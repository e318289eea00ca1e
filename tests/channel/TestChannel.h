// A concrete channel for the core tests: records what the base hands to its
// subclass, and routes packets to handlers the way the real channels do.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "group/GroupChannel.h"
#include "serialize/SerializeStream.h"
#include "session/SessionHandler.h"
#include "support/UniqueName.h"
#include "support/Wait.h"

namespace wltest {

constexpr uint32_t kChannelDest = 16777216;

class TestChannel : public wl::GroupChannel {
public:
    struct ChannelPacket {
        uint32_t groupID;
        int32_t messageID;
        std::vector<uint8_t> rest;  // the bytes after the message id
    };

    TestChannel() = default;
    ~TestChannel() override;

    // channelName, channelID, then the base's start-up.
    bool Init(const std::string& name, uint16_t id);
    void SetPeer(uint32_t groupID, const std::string& peerName);
    void AddHandler(wl::SessionHandler* handler);
    bool HasGroup(uint32_t groupID) const { return FindGroup(groupID) != nullptr; }

    void DestroySession(uint32_t groupID, uint32_t id) override;
    // A delayed task that records (kind, parameter) in `timers`, then
    // calls onTimer.
    wl::TaskId PostTimer(uint32_t kind, uint32_t delayMs, uint32_t parameter);
    void OnDisconnect(const char* peerName) override;
    bool AcceptsSender(uint32_t, uint32_t, const SharePacket*) override { return true; }
    wl::SessionHandler* FindSessionHandler(uint32_t groupID, uint32_t destID) override;
    bool HandleChannelMessage(wl::SerializeStream& stream, uint32_t groupID,
                              uint32_t destID) override;

    // What arrived, in order.
    std::vector<ChannelPacket> channelPackets;
    std::vector<std::pair<uint32_t, uint32_t>> findCalls;  // (group, dest)
    std::vector<std::string> disconnects;
    std::vector<std::pair<uint32_t, uint32_t>> timers;  // (kind, parameter)
    // Packets for a session handler that reached the channel; the dispatch
    // takes the channel's lock next. Read from any thread.
    std::atomic<int> sessionPacketsOffered{0};

    // Optional reactions, run after recording.
    std::function<void(const ChannelPacket&)> onChannelPacket;
    std::function<void(uint32_t kind, uint32_t parameter)> onTimer;
    // Called when no handler has the destination; may create and register one.
    std::function<wl::SessionHandler*(uint32_t groupID, uint32_t destID)> createHandler;
    std::function<void()> onDestroy;
    bool* destroyed = nullptr;
};

// A session handler that records what reaches its subclass face.
class RecordingHandler : public wl::SessionHandler {
public:
    struct Received {
        uint32_t messageID;
        int32_t value;       // the first int32 after the id, 0 if none
        bool initialized;    // IsInitialized() when it arrived
        bool failed;         // the stream had failed after reading `value`
    };

    RecordingHandler(uint16_t channelID, uint32_t groupID)
        : wl::SessionHandler(channelID, groupID, nullptr, nullptr, nullptr) {}

    void EndSession() override { ++ended; }
    bool OnMessage(uint32_t messageID, wl::SerializeStream& stream) override;
    void OnPeerLost() override { ++peerLost; }
    bool InSyncRequest() const { return inSyncRequest; }
    bool RequestPending() const { return IsRequestPending(); }

    std::vector<Received> received;
    std::function<bool(uint32_t messageID, wl::SerializeStream& stream)> onMessage;
    int ended = 0;
    int peerLost = 0;
};

// Value of "--key=" among a child's arguments, or "".
std::string ChildArg(int argc, wchar_t** argv, const wchar_t* key);
std::wstring Widen(const std::string& text);

}  // namespace wltest
