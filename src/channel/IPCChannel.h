// The abstract base of the host and worker channels: one TrelmIPC channel, a
// listener thread and a message-only window on the creating thread, onto which
// every transport event is moved and dispatched.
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

class IPCChannel {
public:
    IPCChannel();
    // The subclass's destructor calls Shutdown first; this joins the listener.
    virtual ~IPCChannel();

    virtual void DestroySession(uint32_t groupID, uint32_t id) = 0;
    virtual void OnDisconnect(const char* peerName) = 0;
    // Called under GetLock(); may create a handler (worker side).
    virtual PacketReceiver* FindSessionHandler(uint32_t groupID, uint32_t destID) = 0;
    // Whether a received packet may be handled at all, asked after its
    // routing header has been read and before HandleChannelMessage and
    // FindSessionHandler; a refused packet is released unseen, as an
    // unroutable one is. SharePacketGetSender names the packet's checked
    // sender. The base accepts everything.
    virtual bool AcceptsSender(uint32_t groupID, uint32_t destID, const SharePacket* packet) {
        return true;
    }
    // The stream is positioned after the routing header. True when consumed.
    virtual bool HandleChannelMessage(SerializeStream& stream, uint32_t groupID,
                                      uint32_t destID) = 0;

    // Once, with the channel's name and id (a second call changes nothing).
    // False, with the last error ERROR_OPEN_FAILED and a log line, when the
    // message window, the IPC instance, the transport channel or the
    // listener cannot be made; the channel then holds none of them and must
    // be destroyed.
    bool Startup(const std::string& name, uint16_t id);
    // Once, from the subclass's destructor.
    void Shutdown();

    bool SendRequest(uint32_t groupID, const void* data, uint32_t size);
    // On true *response holds the reply; release it with DestroySharePacket.
    bool SendRequestSync(uint32_t groupID, const void* data, uint32_t size,
                         SharePacket** response, uint32_t reserved1, uint32_t wait,
                         uint32_t reserved2);
    bool SendResponse(uint32_t groupID, const void* data, uint32_t size, uint32_t serial);

    std::string GetIPCName() const;
    // The IPC name of the group's peer that the sends go to; "" when there is
    // no such group; never creates one. Any thread.
    virtual std::string GetPeerName(uint32_t groupID) const = 0;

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
    // With false: post the window message; with true: do the work.
    void ReceivePackets(bool onWindowThread);
    void ReceiveDisconnect(bool onWindowThread);

    uint16_t GetChannelID() const { return channelID; }
    HWND GetWindow() const { return window; }
    bool IsStarted() const { return started; }
    TrelmChannel GetChannelHandle() const { return channelHandle; }
    const std::string& GetChannelName() const { return channelName; }
    // The thread that owns the window and runs the dispatch.
    const OwnerThread& WindowThread() const { return windowThread; }
    // The listener thread, which waits for the channel's events.
    const OwnerThread& ListenerThreadOf() const { return listener.Thread(); }

    // Held around every handler call of the dispatch and every change of a
    // group's handlers, which a handler may make from inside its call (the
    // lock is re-entrant). Taken after no other lock of the channel.
    Lock& GetLock() { return lock; }

    // True while the window procedure is dispatching one of the channel's
    // events (packets, disconnects, tasks), on any level of nesting.
    bool IsDispatching() const { return destroySoon.InUse(); }
    // Has the window procedure delete the channel (through its virtual
    // destructor) once the outermost dispatch has returned; until then
    // nothing more is dispatched to it. For a destruction requested from
    // inside the channel's own dispatch (ChannelManager::DestroyChannel).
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
    // WL_DELIVER_LISTENER_THREAD (1). Window thread, before the channel has
    // a group or session; chosen once. False with ERROR_INVALID_PARAMETER
    // for another mode and ERROR_INVALID_STATE when it is too late for it.
    bool SetDelivery(uint32_t mode);
    // The listener delivery, or null in the default mode. Set only before
    // any session exists, so a session may read it from any thread.
    ListenerDelivery* GetListenerDelivery() const { return delivery.get(); }
    // Whether the channel has begun to serve: a group or a session.
    virtual bool HasSessionState() const { return false; }

    // Names of peers whose disconnect was reported, newest last (a repeat is
    // not reported again).
    const std::deque<std::string>& DisconnectedNames() const { return disconnectedNames; }
    bool ListenerStarted() const { return listener.IsStarted(); }

protected:
    // First in the subclasses' destructors: no session is called on the
    // listener any more once it returns.
    void CloseListenerDelivery();
    // A name whose next disconnect is to be reported again (a new peer took
    // it). Window thread.
    void ForgetDisconnected(const std::string& name);
    // Replaces the list (window thread; for tests of the subclasses).
    void SetDisconnectedNames(std::deque<std::string> names) { disconnectedNames.swap(names); }

private:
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
    // reach the group before them, and they would be dropped as no longer
    // its worker's (a worker's last message before it exits).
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
