#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestChannel.h"
#include "common/ScopedHandle.h"
#include "manager/ChannelManager.h"
#include "support/ChildProcess.h"
#include "support/HandleProbe.h"
#include "support/LogCapture.h"

using wltest::ChildArg;
using wltest::PumpFor;
using wltest::PumpUntil;
using wltest::RecordingHandler;
using wltest::TestChannel;
using wltest::UniqueName;
using wltest::Widen;

namespace {

// Channel ids: every test opens its own, since one process opens an id once.
enum : uint16_t {
    kRouteChannel = 1,
    kLockChannel,
    kDisconnectChannel,
    kTrimChannel,
    kJoinChannel,
    kNameChannel,
    kTimerChannel,
    kDeferChannel,
    kDeferPacketChannel,
    kDroppedPostChannel,
    kStallChannel,
    kTaskFateChannel,
    kBareChannel,
};

std::vector<uint8_t> Ints(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t at = 0;
    for (int32_t v : values) {
        std::memcpy(&bytes[at], &v, 4);
        at += 4;
    }
    return bytes;
}

// A sending peer in a child process: its channel addresses group 1 to the
// parent, whose IPC name comes as --peer=.
struct Peer {
    explicit Peer(int argc, wchar_t** argv, uint16_t channelID) {
        channel.Init("peer", channelID);
        channel.SetPeer(1, ChildArg(argc, argv, L"--peer="));
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        return channel.SendRequest(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    TestChannel channel;
};

uint16_t ChannelArg(int argc, wchar_t** argv) {
    return static_cast<uint16_t>(std::stoi("0" + ChildArg(argc, argv, L"--channel=")));
}

std::wstring PeerArgs(const TestChannel& parent, uint16_t channelID, const std::string& more = "") {
    std::string args = "--peer=" + parent.GetIPCName() + " --channel=" + std::to_string(channelID);
    if (!more.empty()) args += " " + more;
    return Widen(args);
}

// Sends the routing cases of the Routing test to handler --dest=.
WL_CHILD_MAIN(route_sender) {
    Peer peer(argc, argv, ChannelArg(argc, argv));
    const int32_t dest = std::stoi(ChildArg(argc, argv, L"--dest="));
    const int32_t channel = static_cast<int32_t>(wltest::kChannelDest);
    bool ok = true;
    ok &= peer.Send(Ints({channel}));                          // 4 bytes: no header
    ok &= peer.Send({1, 0, 0, 0, 1, 0, 0});                    // 7 bytes: no header
    ok &= peer.Send(Ints({channel, 1, 4136, 77}));             // to the channel
    ok &= peer.Send(Ints({dest, 1, 500, 1}));                  // to the handler
    ok &= peer.Send(Ints({999999, 1, 501}));                   // no such handler
    ok &= peer.Send(Ints({dest, 2, 502}));                     // no such group
    ok &= peer.Send(Ints({dest, 1}));                          // header only
    for (int32_t i = 0; i < 200; ++i) ok &= peer.Send(Ints({dest, 1, 600, i}));
    return ok ? 0 : 1;
}

TEST(IPCChannel, RoutesEveryWaitingPacketByHeader) {
    TestChannel parent;
    parent.Init(UniqueName("rt"), kRouteChannel);
    ASSERT_TRUE(parent.GetTransport().IsStarted());
    ASSERT_NE(0u, parent.GetTransport().GetChannelHandle());
    RecordingHandler handler(kRouteChannel, 1);
    parent.AddHandler(&handler);

    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("route_sender",
                            PeerArgs(parent, kRouteChannel,
                                     "--dest=" + std::to_string(handler.GetID()))));
    ASSERT_TRUE(WL_PUMP_UNTIL_GE(handler.received.size(), 201u, 20000));
    EXPECT_EQ(0, child.Wait(10000));
    PumpFor(100);

    // Short packets reach nobody; the channel packet reaches only the channel.
    ASSERT_EQ(1u, parent.channelPackets.size());
    EXPECT_EQ(4136, parent.channelPackets[0].messageID);
    EXPECT_EQ(1u, parent.channelPackets[0].groupID);
    EXPECT_EQ(Ints({77}), parent.channelPackets[0].rest);

    const uint32_t h = handler.GetID();
    std::vector<std::pair<uint32_t, uint32_t>> finds = {{1, h}, {1, 999999}, {2, h}, {1, h}};
    for (int i = 0; i < 200; ++i) finds.emplace_back(1, h);
    EXPECT_EQ(finds, parent.findCalls);
    EXPECT_FALSE(parent.HasGroup(2));

    // The header-only packet reaches its handler, which drops it: no id to read.
    ASSERT_EQ(201u, handler.received.size());
    EXPECT_EQ(500u, handler.received[0].messageID);
    EXPECT_EQ(1, handler.received[0].value);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(600u, handler.received[1 + i].messageID);
        EXPECT_EQ(i, handler.received[1 + i].value) << "packets out of order";
    }
}

WL_CHILD_MAIN(lock_sender) {
    Peer peer(argc, argv, ChannelArg(argc, argv));
    const int32_t dest = std::stoi(ChildArg(argc, argv, L"--dest="));
    bool ok = peer.Send(Ints({static_cast<int32_t>(wltest::kChannelDest), 1, 4136}));
    ok &= peer.Send(Ints({dest, 1, 510}));
    return ok ? 0 : 1;
}

// Holds a channel's lock until the channel has consumed a channel packet and
// reached the handler packet behind it, noting what was dispatched meanwhile.
struct LockHolder {
    TestChannel* channel;
    volatile LONG channelSeen = 0;
    volatile LONG handlerSeen = 0;
    HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool sawChannelWhileHeld = false;
    bool sawHandlerWhileHeld = true;

    static DWORD WINAPI Hold(void* argument) {
        LockHolder* self = static_cast<LockHolder*>(argument);
        self->channel->GetLock().lock();
        SetEvent(self->locked);
        (void)WL_POLL_UNTIL(self->channelSeen != 0 && self->channel->sessionPacketsOffered != 0,
                            20000);
        // A dispatch that did not wait for the lock reaches the handler now;
        // one that waits never does, so this wait ends only in a fault.
        (void)WL_POLL_UNTIL(self->handlerSeen != 0, 300);
        self->sawChannelWhileHeld = self->channelSeen != 0;
        self->sawHandlerWhileHeld = self->handlerSeen != 0;
        self->channel->GetLock().unlock();
        return 0;
    }
};

// While another thread holds the channel's lock, a channel-addressed packet
// is still consumed and a handler-addressed one waits for the lock.
TEST(IPCChannel, OnlyHandlerDispatchTakesTheLock) {
    TestChannel parent;
    parent.Init(UniqueName("lk"), kLockChannel);
    RecordingHandler handler(kLockChannel, 1);
    parent.AddHandler(&handler);
    LockHolder holder;
    holder.channel = &parent;
    parent.onChannelPacket = [&](const TestChannel::ChannelPacket&) {
        InterlockedExchange(&holder.channelSeen, 1);
    };
    handler.onMessage = [&](uint32_t, wl::SerializeStream&) {
        InterlockedExchange(&holder.handlerSeen, 1);
        return true;
    };
    HANDLE thread = CreateThread(nullptr, 0, &LockHolder::Hold, &holder, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder.locked, 5000));

    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("lock_sender", PeerArgs(parent, kLockChannel,
                                                    "--dest=" + std::to_string(handler.GetID()))));
    EXPECT_TRUE(WL_PUMP_UNTIL(holder.handlerSeen != 0, 20000));
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(holder.locked);
    EXPECT_TRUE(holder.sawChannelWhileHeld);
    EXPECT_FALSE(holder.sawHandlerWhileHeld);
    EXPECT_EQ(0, child.Wait(10000));
}

// A peer under a chosen IPC name: sends one packet so that the parent knows
// it, then ends.
WL_CHILD_MAIN(named_peer) {
    const std::string name = ChildArg(argc, argv, L"--name=");
    if (!IPCStartup(name.c_str())) return 2;
    Peer peer(argc, argv, ChannelArg(argc, argv));
    if (peer.channel.GetIPCName() != name) return 3;
    return peer.Send(Ints({static_cast<int32_t>(wltest::kChannelDest), 1, 4136})) ? 0 : 1;
}

// Runs named peers side by side; each has sent its packet and ended when
// this returns (their disconnects may still be on their way).
void RunNamedPeers(TestChannel& parent, uint16_t channelID, const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<wltest::ChildProcess>> children;
    for (const std::string& name : names) {
        children.emplace_back(new wltest::ChildProcess());
        ASSERT_TRUE(children.back()->Start("named_peer",
                                           PeerArgs(parent, channelID, "--name=" + name)));
    }
    for (auto& child : children) {
        ASSERT_TRUE(WL_PUMP_UNTIL(child->Wait(0) != -1, 20000));
        ASSERT_EQ(0, child->Wait(0));
    }
}

::testing::AssertionResult DisconnectsReach(const TestChannel& parent, size_t count) {
    return WL_PUMP_UNTIL_GE(parent.disconnects.size(), count, 20000);
}

// A fresh peer run after the others: once its disconnect is reported, every
// earlier peer's has been handled, reported or not (each peer's notice goes
// out as it ends). Returns the peer's name.
std::string RunLastPeer(TestChannel& parent, uint16_t channelID) {
    const std::string name = UniqueName("last");
    RunNamedPeers(parent, channelID, {name});
    EXPECT_TRUE(WL_PUMP_UNTIL(!parent.disconnects.empty() && parent.disconnects.back() == name,
                              20000));
    return name;
}

TEST(IPCChannel, ReportsARepeatedDisconnectOnce) {
    TestChannel parent;
    parent.Init(UniqueName("dc"), kDisconnectChannel);
    const std::string name = UniqueName("dup");
    RunNamedPeers(parent, kDisconnectChannel, {name});
    ASSERT_TRUE(DisconnectsReach(parent, 1));
    EXPECT_EQ(std::vector<std::string>{name}, parent.disconnects);
    RunNamedPeers(parent, kDisconnectChannel, {name});
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(2u, parent.channelPackets.size(), 20000))
        << "the second peer was not heard";
    const std::string last = RunLastPeer(parent, kDisconnectChannel);
    EXPECT_EQ((std::vector<std::string>{name, last}), parent.disconnects);
}

TEST(IPCChannel, TrimsTheDisconnectListToTheNewestTen) {
    TestChannel parent;
    parent.Init(UniqueName("tr"), kTrimChannel);
    std::vector<std::string> names;
    for (int i = 0; i < 21; ++i) names.push_back(UniqueName("n"));
    RunNamedPeers(parent, kTrimChannel, std::vector<std::string>(names.begin(), names.begin() + 20));
    ASSERT_TRUE(DisconnectsReach(parent, 20));
    EXPECT_EQ(20u, parent.GetTransport().DisconnectedNames().size());
    RunNamedPeers(parent, kTrimChannel, {names[20]});
    ASSERT_TRUE(DisconnectsReach(parent, 21));
    ASSERT_EQ(21u, parent.disconnects.size());
    const std::deque<std::string> kept(parent.disconnects.end() - 10, parent.disconnects.end());
    EXPECT_EQ(kept, parent.GetTransport().DisconnectedNames());
    EXPECT_EQ(names[20], parent.disconnects.back());

    // A dropped name is reported again; a kept one is not.
    const std::string dropped = parent.disconnects.front();
    RunNamedPeers(parent, kTrimChannel, {dropped, names[20]});
    ASSERT_TRUE(DisconnectsReach(parent, 22));
    const std::string last = RunLastPeer(parent, kTrimChannel);
    ASSERT_EQ(23u, parent.disconnects.size());
    EXPECT_EQ(dropped, parent.disconnects[21]);
    EXPECT_EQ(last, parent.disconnects[22]);
}

TEST(IPCChannel, DestructionJoinsAWaitingListenerWithinOneWait) {
    // The first cycle may start the process's IPC instance; the second is
    // the one measured.
    for (int cycle = 0; cycle < 2; ++cycle) {
        const int handlesBefore = wltest::CountLiveHandles();
        std::unique_ptr<TestChannel> channel(new TestChannel());
        channel->Init(UniqueName("jn"), kJoinChannel);
        ASSERT_TRUE(channel->GetTransport().ListenerStarted());
        Sleep(200);  // the listener is inside a wait now
        const DWORD start = GetTickCount();
        channel.reset();
        EXPECT_LT(GetTickCount() - start, 1500u) << "longer than one listener wait";
        if (cycle == 1) {
            EXPECT_EQ(handlesBefore, wltest::CountLiveHandles());
        }
    }
}

TEST(IPCChannel, ChannelsOfOneProcessShareTheIPCName) {
    TestChannel a;
    a.Init(UniqueName("na"), kNameChannel);
    TestChannel b;
    b.Init(UniqueName("nb"), kNameChannel + 100);
    ASSERT_FALSE(a.GetIPCName().empty());
    EXPECT_EQ(a.GetIPCName(), b.GetIPCName());
    const std::string pid = "_" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(pid, a.GetIPCName().substr(a.GetIPCName().size() - pid.size()));
    EXPECT_NE(0u, b.GetTransport().GetChannelHandle());

    // A second start-up changes nothing.
    const TrelmChannel handle = a.GetTransport().GetChannelHandle();
    const HWND window = a.GetTransport().GetWindow();
    a.Startup("again", 99);
    EXPECT_EQ(kNameChannel, a.GetChannelID());
    EXPECT_EQ(handle, a.GetTransport().GetChannelHandle());
    EXPECT_EQ(window, a.GetTransport().GetWindow());

    // A send to a group that the channel does not know fails and creates none.
    const std::vector<uint8_t> bytes = Ints({0, 77, 1});
    EXPECT_FALSE(a.SendRequest(77, bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_FALSE(a.HasGroup(77));
    EXPECT_EQ("", a.GetPeerName(77));
}

// Sets *gone when the last copy goes: what a task owns goes with it.
struct Owned {
    explicit Owned(bool* flag) : gone(flag) {}
    Owned(Owned&& other) noexcept : gone(other.gone) { other.gone = nullptr; }
    Owned& operator=(Owned&&) = delete;
    ~Owned() {
        if (gone != nullptr) *gone = true;
    }
    bool* gone;
};

bool HandleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

// The window thread's tasks: posted ones first in, first out, from any
// thread; delayed ones by due time, then posting order; a cancelled one
// goes unrun with what it owns; the window's other messages are not theirs.
TEST(TaskRunner, RunsTasksInTheStatedOrder) {
    TestChannel channel;
    ASSERT_TRUE(channel.Init(UniqueName("tm"), kTimerChannel));
    const std::shared_ptr<wl::TaskRunner> runner = channel.GetTaskRunner();
    ASSERT_NE(nullptr, runner);
    std::vector<int> ran;
    auto record = [&ran](int n) { return [&ran, n] { ran.push_back(n); }; };

    runner->PostDelayedTask(record(30), 60);
    runner->PostDelayedTask(record(10), 20);
    runner->PostDelayedTask(record(11), 20);
    runner->PostTask(record(1));
    std::thread other([&] {
        runner->PostTask(record(2));
        runner->PostDelayedTask(record(12), 20);  // armed from another thread
    });
    other.join();
    runner->PostTask(record(3));
    bool cancelledGone = false;
    const wl::TaskId cancelled =
        runner->PostDelayedTask([&ran, o = Owned(&cancelledGone)] { ran.push_back(99); }, 10);
    EXPECT_TRUE(runner->IsPending(cancelled));
    EXPECT_TRUE(runner->CancelTask(cancelled));
    EXPECT_TRUE(cancelledGone) << "a cancelled task is destroyed at once";
    EXPECT_FALSE(runner->CancelTask(cancelled));
    EXPECT_FALSE(runner->CancelTask(0));

    PostMessageW(channel.GetTransport().GetWindow(), WM_TIMER, 7 * 256 + 101,
                 0);  // not the runner's
    PostMessageW(channel.GetTransport().GetWindow(), WM_USER + 77, 1, 1);
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(7u, ran.size(), 10000));
    PumpFor(50);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 10, 11, 12, 30}), ran);
    EXPECT_EQ(0u, runner->PendingCount());

    // A task posted by a task runs behind the message, not inside the pass;
    // a nested loop in a task runs the tasks behind it.
    ran.clear();
    runner->PostTask([&] {
        ran.push_back(1);
        runner->PostTask(record(3));
        PumpFor(20);
        ran.push_back(4);
    });
    runner->PostTask(record(2));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(4u, ran.size(), 10000));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ran);
}

// Pending tasks go unrun when the channel shuts down, and what they own
// with them; a later post is refused and its task destroyed at once.
TEST(TaskRunner, PendingTasksGoUnrunWithTheirChannel) {
    auto channel = std::make_unique<TestChannel>();
    ASSERT_TRUE(channel->Init(UniqueName("tg"), kTaskFateChannel));
    const std::shared_ptr<wl::TaskRunner> runner = channel->GetTaskRunner();
    bool ran = false;
    bool postedGone = false;
    bool delayedGone = false;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    runner->PostTask([&ran, o = Owned(&postedGone), h = wl::ScopedHandle(event)] { ran = true; });
    runner->PostDelayedTask([&ran, o = Owned(&delayedGone)] { ran = true; }, 10);
    EXPECT_EQ(2u, runner->PendingCount());
    EXPECT_FALSE(postedGone);

    channel.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(postedGone);
    EXPECT_TRUE(delayedGone);
    EXPECT_FALSE(HandleIsOpen(event)) << "the task's handle is closed with it";
    EXPECT_FALSE(runner->IsOpen());

    bool lateGone = false;
    std::thread other(
        [&] { EXPECT_EQ(0u, runner->PostTask([&ran, o = Owned(&lateGone)] { ran = true; })); });
    other.join();
    EXPECT_TRUE(lateGone);
    EXPECT_EQ(0u, runner->PostDelayedTask([&ran] { ran = true; }, 0));
    EXPECT_EQ(0u, runner->PendingCount());
    PumpFor(30);
    EXPECT_FALSE(ran);
}

// DestroyChannel from inside the channel's own dispatch: the slot is empty at
// once, the object goes only after the dispatch has returned. Until then a
// new channel of the id cannot open its transport channel and says so; once
// the old one is gone the id is free again.
// The transport part with a delegate of its own and no group layer: a
// destruction asked from inside a task waits for the outermost frame, holds
// the next task back, and is handed to the delegate once, which deletes the
// part there; a part shut down by its owner calls its delegate no more.
class BareOwner : public wl::IPCChannel::Delegate {
public:
    BareOwner() : channel(new wl::IPCChannel(this)) {}
    void OnChannelPacket(wl::SerializeStream&, uint32_t, uint32_t, const SharePacket*) override {
        ++packets;
    }
    void OnPeerLost(const char*) override { ++lost; }
    void OnDestroyDue() override {
        ++destroyDue;
        dispatchingAtDue = channel->IsDispatching();
        channel->Shutdown();
        channel.reset();
    }
    std::unique_ptr<wl::IPCChannel> channel;
    int packets = 0;
    int lost = 0;
    int destroyDue = 0;
    bool dispatchingAtDue = true;
};

TEST(IPCChannel, APartDestroyedFromItsOwnTaskIsHandedToItsDelegateOnceAfterwards) {
    BareOwner owner;
    ASSERT_TRUE(owner.channel->Startup(UniqueName("bp"), kBareChannel));
    std::vector<int> ran;
    bool pendingInside = false;
    owner.channel->PostTask([&] {
        owner.channel->DestroyAfterDispatch();
        pendingInside = owner.channel->IsDestroyPending();
        // A nested loop: the part dispatches nothing more meanwhile.
        PumpFor(50);
        ran.push_back(1);
    });
    owner.channel->PostTask([&] { ran.push_back(2); });
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1, owner.destroyDue, 10000));
    PumpFor(100);
    EXPECT_TRUE(pendingInside);
    EXPECT_EQ(std::vector<int>{1}, ran);
    EXPECT_EQ(1, owner.destroyDue);
    EXPECT_FALSE(owner.dispatchingAtDue);
    EXPECT_EQ(nullptr, owner.channel.get());
    EXPECT_EQ(0, owner.packets);
    EXPECT_EQ(0, owner.lost);
}

TEST(IPCChannel, DestroyFromItsOwnTimerIsDeferred) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    TestChannel* channel = new TestChannel();
    ASSERT_TRUE(channel->Init(UniqueName("df"), kDeferChannel));
    ASSERT_TRUE(manager.AddChannel(kDeferChannel, channel));
    bool destroyed = false;
    bool destroyedInside = true;
    bool slotEmptyInside = false;
    bool result = false;
    bool reopenedInside = true;
    DWORD reopenError = 0;
    HWND reopenWindow = nullptr;
    channel->destroyed = &destroyed;
    channel->onTimer = [&](uint32_t, uint32_t) {
        result = manager.DestroyChannel(kDeferChannel);
        slotEmptyInside = manager.GetChannel(kDeferChannel) == nullptr;
        destroyedInside = destroyed;
        {
            TestChannel again;
            SetLastError(0);
            reopenedInside = again.Init(UniqueName("dg"), kDeferChannel);
            reopenError = GetLastError();
            reopenWindow = again.GetTransport().GetWindow();
        }
        PumpFor(50);  // a nested loop dispatches nothing more to it
    };
    channel->PostTimer(101, 10, 1);
    channel->PostTimer(101, 30, 2);
    EXPECT_TRUE(WL_PUMP_UNTIL(destroyed, 2000));
    EXPECT_TRUE(result);
    EXPECT_TRUE(slotEmptyInside);
    EXPECT_FALSE(destroyedInside);
    EXPECT_FALSE(manager.DestroyChannel(kDeferChannel));
    EXPECT_FALSE(reopenedInside) << "a channel without its transport reported success";
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPEN_FAILED), reopenError);
    EXPECT_EQ(nullptr, reopenWindow) << "a failed start-up keeps nothing";
    TestChannel after;
    EXPECT_TRUE(after.Init(UniqueName("dh"), kDeferChannel));
    EXPECT_NE(0u, after.GetTransport().GetChannelHandle());
}

WL_CHILD_MAIN(defer_sender) {
    Peer peer(argc, argv, ChannelArg(argc, argv));
    const int32_t dest = std::stoi(ChildArg(argc, argv, L"--dest="));
    bool ok = true;
    for (int32_t id = 700; id < 705; ++id) ok &= peer.Send(Ints({dest, 1, id}));
    return ok ? 0 : 1;
}

TEST(IPCChannel, DestroyFromAHandlerStopsTheDrainAndDefers) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    TestChannel* channel = new TestChannel();
    channel->Init(UniqueName("dp"), kDeferPacketChannel);
    ASSERT_TRUE(manager.AddChannel(kDeferPacketChannel, channel));
    bool destroyed = false;
    bool destroyedInside = true;
    channel->destroyed = &destroyed;
    RecordingHandler handler(kDeferPacketChannel, 1);
    channel->AddHandler(&handler);
    handler.onMessage = [&](uint32_t id, wl::SerializeStream&) {
        if (id == 701) {
            EXPECT_TRUE(manager.DestroyChannel(kDeferPacketChannel));
            EXPECT_EQ(nullptr, handler.GetChannel());
            destroyedInside = destroyed;
        }
        return true;
    };
    // Wait until all five are queued so that one drain meets them together.
    const std::wstring args =
        PeerArgs(*channel, kDeferPacketChannel, "--dest=" + std::to_string(handler.GetID()));
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("defer_sender", args));
    ASSERT_EQ(0, child.Wait(20000));
    EXPECT_TRUE(WL_PUMP_UNTIL(destroyed, 5000));
    EXPECT_FALSE(destroyedInside);
    ASSERT_GE(handler.received.size(), 2u);
    EXPECT_EQ(701u, handler.received.back().messageID) << "dispatched after the destroy";
}

// Sends 50 packets, signals --event=, waits for --resume= and a little
// longer than the listener waits before it posts a drain request again
// (250 ms), and sends 50 more.
WL_CHILD_MAIN(two_batch_sender) {
    Peer peer(argc, argv, ChannelArg(argc, argv));
    const int32_t dest = std::stoi(ChildArg(argc, argv, L"--dest="));
    wl::ScopedHandle sent(OpenEventW(EVENT_MODIFY_STATE, FALSE, Widen(ChildArg(argc, argv, L"--event=")).c_str()));
    wl::ScopedHandle resume(OpenEventW(SYNCHRONIZE, FALSE, Widen(ChildArg(argc, argv, L"--resume=")).c_str()));
    bool ok = sent.Get() != nullptr && resume.Get() != nullptr;
    for (int32_t i = 0; i < 100; ++i) {
        ok &= peer.Send(Ints({dest, 1, 600, i}));
        if (i == 49) {
            SetEvent(sent.Get());
            ok &= WaitForSingleObject(resume.Get(), 60000) == WAIT_OBJECT_0;
            Sleep(600);
        }
    }
    return ok ? 0 : 1;
}

// Removes the drain requests waiting for `window`; how many there were.
int TakeDrainRequests(HWND window) {
    MSG msg;
    int taken = 0;
    while (PeekMessageW(&msg, window, wl::kMsgPacketsWaiting, wl::kMsgPacketsWaiting, PM_REMOVE))
        ++taken;
    return taken;
}

// The listener posts one drain request at a time; a message loop that takes
// it without dispatching it must not stop the channel for good.
TEST(IPCChannel, ADrainRequestTakenWithoutDispatchIsPostedAgain) {
    TestChannel parent;
    parent.Init(UniqueName("dr"), kDroppedPostChannel);
    RecordingHandler handler(kDroppedPostChannel, 1);
    parent.AddHandler(&handler);
    const std::string event = UniqueName("drsent");
    const std::string resumeEvent = UniqueName("drgo");
    wl::ScopedHandle sent(CreateEventW(nullptr, TRUE, FALSE, Widen(event).c_str()));
    wl::ScopedHandle resume(CreateEventW(nullptr, TRUE, FALSE, Widen(resumeEvent).c_str()));
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("two_batch_sender",
                            PeerArgs(parent, kDroppedPostChannel,
                                     "--dest=" + std::to_string(handler.GetID()) + " --event=" +
                                         event + " --resume=" + resumeEvent)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sent.Get(), 20000));
    int dropped = 0;
    EXPECT_TRUE(WL_POLL_UNTIL(
        (dropped += TakeDrainRequests(parent.GetTransport().GetWindow())) >= 1, 20000));
    SetEvent(resume.Get());
    ASSERT_TRUE(WL_PUMP_UNTIL_GE(handler.received.size(), 100u, 20000))
        << handler.received.size() << " packets arrived";
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, handler.received[i].value);
    EXPECT_EQ(0, child.Wait(10000));
}

// A window thread that takes no messages while packets wait is told of once,
// and so is its catching up (waits the product's 5 s for real).
TEST(IPCChannel, AWindowThreadThatTakesNoPacketsIsReportedOnceAndSoIsItsReturn) {
    wltest::LogCapture log;
    TestChannel parent;
    parent.Init(UniqueName("st"), kStallChannel);
    RecordingHandler handler(kStallChannel, 1);
    parent.AddHandler(&handler);
    const std::string event = UniqueName("stsent");
    const std::string resumeEvent = UniqueName("stgo");
    wl::ScopedHandle sent(CreateEventW(nullptr, TRUE, FALSE, Widen(event).c_str()));
    wl::ScopedHandle resume(CreateEventW(nullptr, TRUE, FALSE, Widen(resumeEvent).c_str()));
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("two_batch_sender",
                            PeerArgs(parent, kStallChannel,
                                     "--dest=" + std::to_string(handler.GetID()) + " --event=" +
                                         event + " --resume=" + resumeEvent)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sent.Get(), 20000));
    // Lines of this test's channel only: others of the executable may have
    // waited too.
    const std::string ours = "channelID is " + std::to_string(kStallChannel);
    const auto count = [&log, &ours](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : log.Starting(prefix))
            if (line.find(ours) != std::string::npos) ++n;
        return n;
    };
    const std::string stalled = "IPCChannel  the channel's thread has not taken its packets for";
    const std::string back = "IPCChannel  the channel's thread takes its packets again";
    // Not pumping: the condition is polled on this thread without its loop.
    EXPECT_TRUE(WL_POLL_UNTIL(count(stalled) > 0, 30000));
    EXPECT_TRUE(handler.received.empty());
    SetEvent(resume.Get());
    ASSERT_TRUE(WL_PUMP_UNTIL_GE(handler.received.size(), 100u, 20000))
        << handler.received.size() << " packets arrived";
    EXPECT_EQ(1u, count(stalled));
    EXPECT_EQ(1u, count(back));
    EXPECT_EQ(0, child.Wait(10000));
}

}  // namespace
