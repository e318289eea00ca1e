// The transport part of a channel: one TrelmIPC channel, a listener thread
// and a message-only window on the creating thread, onto which every
// transport event is moved and dispatched; the drain that takes the packets,
// the window thread's tasks, and the listener delivery. What the packets
// mean is its owner's: the owner (a group channel) holds the part and hears
// it through IPCChannel::Delegate.
//
// Threads: the thread that runs Startup owns the window and must run a message
// loop; packets, disconnects and the tasks of its TaskRunner run there. Sends
// may come from any thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TrelmIPC.h"
#include "channel/ChannelThread.h"
#include "channel/ListenerDelivery.h"
#include "channel/PacketReceiver.h"
#include "channel/TaskRunner.h"
#include "common/DestroySoon.h"
#include "common/Lock.h"
#include "common/OwnerThread.h"

namespace wl {

class SerializeStream;

// Window messages of a channel, besides its task runner's (kMsgRunTasks,
// 1283, and its timer). The drain's post stays a message of its own: it
// carries the post's number, and the listener, which posts it, must be able
// to replace a post that a loop took without dispatching it.
enum : UINT {
    kMsgPacketsWaiting = 1281,
    kMsgPeerDisconnected = 1282,
};

class IPCChannel final {
public:
    // The channel's one way up, to the owner that holds it.
    //
    // Thread: every method is called on the channel's window thread, from
    // inside its dispatch (a window message or a task of its runner): never
    // on the listener or a sending thread, never from inside a send or a
    // call of the owner's into the channel, and never once Shutdown has
    // begun. The dispatch counts as the channel's frame (IsDispatching):
    // inside a call the delegate may send, post tasks, ask for turns and run
    // application code, which may run a message loop of its own (the
    // channel's events nest); it must not delete the channel, but may ask for
    // its destruction (DestroyAfterDispatch), after which nothing more is
    // dispatched and OnDestroyDue follows.
    //
    // Lifetime: the delegate owns the channel and outlives it; the channel
    // keeps no other pointer upwards.
    class Delegate {
    public:
        // A received packet whose routing header (destination, group) has
        // been read. `stream` is positioned after the header and, like
        // `packet` (its sender, kind and serial), valid only during the call;
        // the channel releases the packet afterwards. The delegate checks
        // the sender and routes it (to the channel's own messages or a
        // session's PacketReceiver, under GetLock()). A packet whose header
        // cannot be read never gets here.
        virtual void OnChannelPacket(SerializeStream& stream, uint32_t groupID, uint32_t destID,
                                     const SharePacket* packet) = 0;
        // A peer that this channel sent to or heard from has gone (its
        // process ended or it destroyed its channel). Once per name: a name
        // is reported again only after ForgetDisconnected (a new peer took
        // it). Packets that the peer sent before it went came first, unless
        // they waited for the drain longer than the disconnect wait.
        virtual void OnPeerLost(const char* peerName) = 0;
        // DestroyAfterDispatch was asked and the outermost dispatch has
        // returned: the delegate destroys the channel now (normally by
        // destroying itself). The channel touches nothing of its own after
        // the call; nothing of the channel's is on the stack beneath it.
        virtual void OnDestroyDue() = 0;

    protected:
        ~Delegate() = default;
    };

    // `delegate` is not owned and must outlive the channel.
    explicit IPCChannel(Delegate* delegate);
    // The owner calls Shutdown first; this joins the listener.
    ~IPCChannel();

    // Once, with the channel's name and id (a second call changes nothing).
    // False, with the last error ERROR_OPEN_FAILED and a log line, when the
    // message window, the IPC instance, the transport channel or the
    // listener cannot be made; the channel then holds none of them and must
    // be destroyed.
    bool Startup(const std::string& name, uint16_t id);
    // Once, from the owner's destructor: the transport channel, the tasks and
    // the window go; no delegate call comes after it has begun.
    void Shutdown();

    // Sends to the channel of this id in the process whose IPC name is
    // `peer`. Any thread. False with ERROR_BROKEN_PIPE (or ERROR_TIMEOUT for
    // a synchronous request that got no answer in time).
    bool SendRequest(const std::string& peer, const void* data, uint32_t size);
    // On true *response holds the reply; release it with DestroySharePacket.
    bool SendRequestSync(const std::string& peer, const void* data, uint32_t size,
                         SharePacket** response, uint32_t reserved1, uint32_t wait,
                         uint32_t reserved2);
    bool SendResponse(const std::string& peer, const void* data, uint32_t size, uint32_t serial);

    std::string GetIPCName() const;

    // The window thread's tasks (see TaskRunner for their order and fate):
    // from Startup until Shutdown, null before and after. A pool callback
    // that reports to the channel holds the runner, never the channel.
    const std::shared_ptr<TaskRunner>& GetTaskRunner() const { return taskRunner; }
    // The runner's PostTask and PostDelayedTask, and 0 without a runner.
    TaskId PostTask(Task task);
    TaskId PostDelayedTask(Task task, uint32_t delayMs);
    // The runner's CancelTask; false without one.
    bool CancelTask(TaskId id);

    // Window thread only. Has `receiver` hear OnTurn in a later turn of the
    // loop, not sooner than `delayMs` from now, in turn with the packets and
    // within the drain's bound. Asked again before it ran, the earlier time
    // counts. A receiver that goes before its turn calls CancelTurns first.
    void RequestTurn(PacketReceiver* receiver, uint32_t delayMs = 0);
    // Any thread: forgets the turns `receiver` asked for; once it returns,
    // no OnTurn of the receiver runs or is on its way.
    void CancelTurns(PacketReceiver* receiver);

    // Listener thread only.
    void WaitForEvent();

    uint16_t GetChannelID() const { return channelID; }
    HWND GetWindow() const { return window; }
    bool IsStarted() const { return started; }
    TrelmChannel GetChannelHandle() const { return channelHandle; }
    const std::string& GetChannelName() const { return channelName; }
    // The thread that owns the window and runs the dispatch.
    const OwnerThread& WindowThread() const { return windowThread; }
    // The listener thread, which waits for the channel's events.
    const OwnerThread& ListenerThreadOf() const { return listener.Thread(); }

    // Held by the delegate around every receiver call of the dispatch and
    // every change of the receivers it routes to, which a receiver may make
    // from inside its call (the lock is re-entrant), and by the channel
    // around its turns. Taken after no other lock of the channel.
    Lock& GetLock() { return lock; }

    // True while the window procedure is dispatching one of the channel's
    // events (packets, disconnects, tasks), on any level of nesting.
    bool IsDispatching() const { return destroySoon.InUse(); }
    // Has the window procedure call the delegate's OnDestroyDue once the
    // outermost dispatch has returned; until then nothing more is dispatched
    // and the tasks wait. For a destruction asked from inside the channel's
    // own dispatch (ChannelManager::DestroyChannel).
    void DestroyAfterDispatch();
    bool IsDestroyPending() const { return destroySoon.IsPending(); }

    // Library unload runs under the loader lock, where a thread cannot finish
    // a normal exit: while set, listeners leave this module's code at once
    // when their loop has returned (ChannelThread::SetExitOutsideModule), and
    // destruction waits at most kUnloadJoinLimit for that.
    static void SetUnloading(bool unloading);
    static constexpr uint32_t kUnloadJoinLimit = 3000;
    // Unregisters the window class, whose window procedure lives in this
    // module, so that a later load of the library registers it afresh. Only
    // at unload, after the channels are gone.
    static void UnregisterWindowClass();

    // The delivery mode (SetChannelDelivery): WL_DELIVER_WINDOW_THREAD (0) or
    // WL_DELIVER_LISTENER_THREAD (1). Window thread, before the owner serves
    // anything (`serving`: it has a group or a session); chosen once. False
    // with ERROR_INVALID_PARAMETER for another mode and ERROR_INVALID_STATE
    // when it is too late for it.
    bool SetDelivery(uint32_t mode, bool serving);
    // The listener delivery, or null in the default mode. Set only before
    // any session exists, so a session may read it from any thread.
    ListenerDelivery* GetListenerDelivery() const { return delivery.get(); }

    // Names of peers whose disconnect was reported, newest last (a repeat is
    // not reported again).
    const std::deque<std::string>& DisconnectedNames() const { return disconnectedNames; }
    bool ListenerStarted() const { return listener.IsStarted(); }

    // First in the owner's destructor: no session is called on the listener
    // any more once it returns.
    void CloseListenerDelivery();
    // A name whose next disconnect is to be reported again (a new peer took
    // it). Window thread.
    void ForgetDisconnected(const std::string& name);
    // Replaces the list (window thread; for tests of the owners).
    void SetDisconnectedNames(std::deque<std::string> names) { disconnectedNames.swap(names); }

private:
    Delegate* const delegate;
    // Before `listener`, so that it goes after the listener has been joined.
    std::unique_ptr<ListenerDelivery> delivery;
    // The same, for the listener, which reads it while the mode is set.
    std::atomic<ListenerDelivery*> listenerDelivery{nullptr};
    ListenerThread listener;
    std::string ipcName;
    bool started = false;
    std::atomic<TrelmChannel> channelHandle{0};
    uint32_t waitTimeout = 1000;
    // Read by the listener when it posts.
    std::atomic<HWND> window{nullptr};
    // The thread that ran Startup: it owns the window and runs the dispatch.
    OwnerThread windowThread;
    std::string channelName;
    uint16_t channelID = 0;
    std::deque<std::string> disconnectedNames;
    Lock lock;
    std::shared_ptr<TaskRunner> taskRunner;

    // With false (the listener): post the window message; with true (the
    // window thread): do the work.
    void ReceivePackets(bool onWindowThread);
    void ReceiveDisconnect(bool onWindowThread);
    static LRESULT CALLBACK ChannelWindowProc(HWND hwnd, UINT message, WPARAM word, LPARAM value);
    void Dispatch(UINT message, WPARAM word, LPARAM value);
    void DispatchPacket(const SharePacket* packet);
    // Asks for a drain, unless one is on its way or running (any thread).
    void RequestDrain();
    // The next post after `state`: its number plus one, stage kDrainPosted.
    static uint32_t NextPost(uint32_t state);
    // Whether a turn asked for is due now.
    bool HasDueTurns();
    // Window thread: the drain asked for as `post` (a kMsgPacketsWaiting, or
    // the delayed task standing for one); nothing if a later post replaced it.
    void RunDrain(uint32_t post);
    // After a drain that stopped at its bound: the rest is taken behind the
    // messages that wait now. `number` is the drain's post number; nothing
    // if a later post took over.
    void ContinueDrain(uint32_t number);
    // Posts `post` (a state kDrainPosted) to the window, or, with `timer`,
    // a delayed task that runs it; on failure the drain goes idle. Window thread unless `timer`
    // is false.
    void PostDrain(uint32_t post, bool timer);
    // Runs the turns that are due, within the drain's bound; false once the
    // bound is spent (the turns left wait for the next drain).
    bool RunTurns(int64_t began);
    // Arms the wake-up for the first turn that is not due yet.
    void ArmTurnTimer();
    void ReportDisconnect(const char* name);
    // Window thread, for a kMsgPeerDisconnected: takes the notices now, or,
    // while a drain is on its way, once it has taken the packets waiting
    // (kDisconnectWaitMs at most). The transport queues what a peer sent
    // before it went ahead of its notice; reported first, the loss would
    // reach the delegate before them, which may then drop them as coming
    // from a peer it has lost (a peer's last message before it exits).
    void TakeDisconnects();
    void ReportWaitingDisconnects();
    // The disconnect wait's task: the notices wait no longer.
    void OnDisconnectWaitOver();
    bool CreateMessageWindow();
    void DestroyMessageWindow();
    bool CreateIPCChannel();
    // Undoes a start-up that failed halfway and sets the last error.
    bool StartupFailed();
    void DestroyIPCChannel();

    // The dispatch's frames, and the destruction asked for inside them
    // (the library's one "destroy soon" rule).
    DestroySoon destroySoon;
    // The drain, in one word: the stage in the low two bits, the number of
    // the last post above them. At most one drain is on its way or running:
    // the listener posts only from kDrainIdle, marks a running drain to
    // look again (kDrainRunningMore), and posts again only when a post has
    // waited kRepostMs (a loop took it without dispatching it) or a running
    // drain has been held that long by one packet (its handler may run a
    // loop of its own). A post whose number is not the state's any more is
    // stale and does nothing; a drain whose post was replaced stops.
    enum : uint32_t {
        kDrainIdle = 0,
        kDrainPosted = 1,
        kDrainRunning = 2,
        kDrainRunningMore = 3,
        kDrainStageMask = 3,
    };
    std::atomic<uint32_t> drainState{kDrainIdle};
    // When the state last became posted or running.
    std::atomic<DWORD> drainSince{0};
    // Window thread: the delayed task that resumes the drain (standing for a
    // post), and the one that wakes it for a turn asked for with a delay.
    TaskId drainTask = 0;
    TaskId turnTask = 0;
    // Since when a drain has been posted and not yet run (a tick count with
    // kWaiting set, so never 0; 0 when none waits), and kStallReported once
    // the listener has said that the window thread is not taking it: a thread
    // that runs no message loop is otherwise silent. One word, so that a
    // drain that starts while the listener reports cannot be told of twice.
    enum : DWORD { kWaiting = 1, kStallReported = 2, kWaitFlags = 3 };
    std::atomic<DWORD> drainWaitingSince{0};
    // Window thread: since when disconnect notices wait for the drain (a
    // tick count made odd; 0 when none waits).
    DWORD disconnectsWaitingSince = 0;
    TaskId disconnectTask = 0;
    // Listener thread: one line once a posted drain has waited kStallMs.
    void CheckDrainStall();

    // Turns asked for (RequestTurn); under `lock`.
    struct TurnRequest {
        PacketReceiver* receiver;
        DWORD due;
    };
    std::vector<TurnRequest> turns;
    // turns.size(), readable without the lock.
    std::atomic<size_t> turnCount{0};

    IPCChannel(const IPCChannel&) = delete;
    IPCChannel& operator=(const IPCChannel&) = delete;
};

}  // namespace wl
