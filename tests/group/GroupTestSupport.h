// Helpers of the process-group tests: the library's log lines, a host-side
// session handler, and a look at this process's child processes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"
#include "session/SessionHandler.h"
#include "support/LogCapture.h"
#include "support/UniqueName.h"
#include "support/Wait.h"

namespace wl {
// A group put into a state directly, as no message sequence would.
struct ProcessGroupTestAccess {
    static void SetState(ProcessGroup& group, ProcessState state) { group.state_ = state; }
    static void SetProcess(ProcessGroup& group, HANDLE process) { group.process_.Reset(process); }
};
}  // namespace wl

namespace grouptest {

using wltest::LogCapture;

using wltest::PumpFor;
using wltest::PumpUntil;
using wltest::UniqueName;

// A host-side handler: EndSession sends 4130 and unregisters, as the host
// stub does; OnPeerLost runs an optional reaction.
class HostHandler : public wl::SessionHandler {
public:
    HostHandler(uint16_t channelID, uint32_t groupID, const wchar_t* loadName,
                const wchar_t* exeName, const wchar_t* appName = nullptr)
        : wl::SessionHandler(channelID, groupID, loadName, exeName, appName) {}

    void EndSession() override;
    bool OnMessage(uint32_t messageID, wl::SerializeStream& stream) override;
    void OnPeerLost() override;

    std::function<bool(uint32_t messageID, wl::SerializeStream& stream)> onMessage;
    std::function<void(HostHandler*)> onPeerLost;
    std::vector<uint32_t> messages;
    int peerLost = 0;
};

// The host channel with its groups in view.
class ProbeClient : public wl::IPCChannelClient {
public:
    bool HasGroup(uint32_t groupID) const { return FindGroup(groupID) != nullptr; }
    wl::ProcessState State(uint32_t groupID) const;
    HANDLE Process(uint32_t groupID) const;
    std::string PeerName(uint32_t groupID) const;
    size_t SessionCount(uint32_t groupID) const;
    void SetProcess(uint32_t groupID, HANDLE process);
    void SetState(uint32_t groupID, wl::ProcessState state);
    void SetPeerName(uint32_t groupID, const std::string& name);
    HWND Window() const { return GetTransport().GetWindow(); }
    // Whether the group's quit delay, or its spaced launch, waits to run.
    bool QuitArmed(uint32_t groupID) const;
    bool LaunchArmed(uint32_t groupID) const;

    // Queues launches as the product does unless told to refuse them.
    bool refuseQueue = false;
    int queued = 0;
    // The command line of the last launch queued.
    std::wstring lastCommandLine;

protected:
    bool QueueLaunchWorkItem(wl::LaunchRecord* record) override;
};

// The worker channel with its groups in view.
class ProbeServer : public wl::IPCChannelServer {
public:
    bool HasGroup(uint32_t groupID) const { return FindGroup(groupID) != nullptr; }
    size_t GroupCount() const { return Groups().size(); }
    std::string PeerName(uint32_t groupID) const;
    std::vector<uint32_t> SessionIDs(uint32_t groupID) const;
};

// Channels made as the exports make them and kept in the ChannelManager,
// where the handlers find them; SlotGuard destroys the slot's channel.
ProbeClient* AddClient(uint16_t id, const std::string& name);
ProbeServer* AddServer(uint16_t id, const std::string& name, ServerStubFactory factory);
struct SlotGuard {
    explicit SlotGuard(uint16_t id) : id(id) {}
    ~SlotGuard();
    uint16_t id;
};

// A fixture whose every test has a channel slot of its own, `id`, taken in
// turn from [First, End): a process opens each library channel id once, so
// each file of tests keeps a range. The slot's channel is destroyed after
// the test (DestroyChannel does it earlier).
template <uint16_t First, uint16_t End>
class ChannelSlotTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_LT(id, End) << "more tests than channel ids for them"; }
    void TearDown() override { DestroyChannel(); }
    void DestroyChannel() { SlotGuard slot(id); }

    const uint16_t id = NextID();

private:
    static uint16_t NextID() {
        static uint16_t next = First;
        return next++;
    }
};

// The bytes of a packet: routing header, message id, then the optional
// text as the stream writes a narrow string.
std::vector<uint8_t> PacketBytes(int32_t destID, int32_t groupID, int32_t messageID,
                                 const std::string* text = nullptr);
// Hands `bytes` to the channel as its dispatch does: first
// HandleChannelMessage, then FindSessionHandler and the handler under the
// lock. True when the channel consumed the packet.
bool Dispatch(wl::GroupChannel& channel, const std::vector<uint8_t>& bytes,
              int32_t* remainingAfter = nullptr);

std::wstring SelfExeName();

// Ids of the live processes whose parent is this process and whose
// executable file is named `exe` (this executable's by default).
std::vector<DWORD> LiveChildren(const std::wstring& exe = SelfExeName());
// Waits (pumping messages) until no such child is left.
::testing::AssertionResult WaitNoChildren(DWORD timeoutMs,
                                          const std::wstring& exe = SelfExeName());

}  // namespace grouptest
