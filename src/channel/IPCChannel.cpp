#include "channel/IPCChannel.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/DebugLog.h"
#include "common/LogLimit.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "workerlink/channel.h"

namespace wl {
namespace {

const wchar_t kWindowClassName[] = L"SESSION_CHANNEL_MSG_WIN_CLASS";

// Disconnected names kept: past kMaxDisconnectedNames the oldest are dropped
// down to the newest kKeptDisconnectedNames.
constexpr size_t kMaxDisconnectedNames = 20;
constexpr size_t kKeptDisconnectedNames = 10;
// A posted kMsgPacketsWaiting not handled after this long (taken by a loop
// that did not dispatch it), or a drain held this long by one packet, no
// longer holds back the next one.
constexpr DWORD kRepostMs = 250;
// One drain takes at most this many packets, or this long (checked after
// every packet and turn), then lets the window thread serve its other
// messages and resumes behind them: a peer that keeps sending cannot hold
// the thread.
constexpr unsigned kDrainPackets = 1024;
constexpr int64_t kDrainMicros = 10000;
// The drain resumes through a delayed task of this delay when timers or
// paints wait: like them, delayed tasks come only once no posted message is
// left.
constexpr uint32_t kDrainResumeMs = USER_TIMER_MINIMUM;
// A drain posted this long ago and not yet run means the window thread is
// not taking its messages (blocked, or it runs no message loop).
constexpr DWORD kStallMs = 5000;
// A peer's end waits at most this long for the drain that takes what the
// peer sent before it: a backlog of other peers cannot hold a loss back for
// longer.
constexpr DWORD kDisconnectWaitMs = 1000;

int64_t NowMicros() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / frequency.QuadPart * 1000000 +
           now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

std::atomic<bool> windowClassRegistered{false};
std::atomic<bool> libraryUnloading{false};

}  // namespace

IPCChannel::IPCChannel(Delegate* owner) : delegate(owner) {}

IPCChannel::~IPCChannel() {
    // Under the loader lock the listener leaves this module's code without
    // waiting for the lock; the wait for it is bounded all the same.
    if (libraryUnloading) listener.StopWithin(kUnloadJoinLimit);
    // The members go in reverse order: listener last, which joins the thread.
}

void IPCChannel::SetUnloading(bool unloading) {
    libraryUnloading = unloading;
    ChannelThread::SetExitOutsideModule(unloading);
}

void IPCChannel::UnregisterWindowClass() {
    if (windowClassRegistered.exchange(false))
        UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
}

bool IPCChannel::Startup(const std::string& nameGiven, uint16_t id) {
    if (started) return true;
    channelName = nameGiven;
    channelID = id;
    windowThread.Bind();
    // A channel without its window, its transport channel or its listener
    // would hear nothing: it is refused, not left to sit silent.
    if (!CreateMessageWindow()) {
        const unsigned long error = GetLastError();
        DebugLog("IPCChannel::Startup()  the message window could not be made (error %lu). "
                 "channelID is %d",
                 error, static_cast<int>(channelID));
        return StartupFailed();
    }
    if (!IPCIsActive()) {
        char requested[64] = {};
        std::snprintf(requested, sizeof requested, "_%lu",
                      static_cast<unsigned long>(GetCurrentProcessId()));
        const std::string requestedName = channelName + requested;
        // Another thread may have named the instance since the check.
        bool named = IPCStartup(requestedName.c_str()) || IPCIsActive();
        // A name that fits but is held: another process may have claimed it
        // ahead of us, having guessed our id. Fresh names then, drawn at
        // random as the transport draws its ring names, so that nobody can
        // claim them first; peers learn the name from our report (4136) or
        // our command line, not from our id.
        constexpr int kFreshNameAttempts = 8;
        constexpr size_t kFreshSuffix = 9;  // "_" and 8 hex digits
        for (int attempt = 0; !named && attempt < kFreshNameAttempts &&
                              requestedName.size() < TRELM_NAME_BUFFER;
             ++attempt) {
            uint32_t draw = 0;
            if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&draw),
                                                sizeof(draw), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
                LARGE_INTEGER now;
                QueryPerformanceCounter(&now);
                draw = static_cast<uint32_t>(now.QuadPart) * 2654435761u ^
                       static_cast<uint32_t>(attempt) * 0x9E3779B9u;
            }
            char suffix[16] = {};
            std::snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(draw));
            std::string fresh =
                requestedName.substr(0, std::min(requestedName.size(),
                                                 TRELM_NAME_BUFFER - 1 - kFreshSuffix));
            fresh += suffix;
            named = IPCStartup(fresh.c_str()) || IPCIsActive();
        }
        if (!named) {
            DebugLog("IPCChannel::Startup()  the IPC instance %s could not be started. "
                     "channelID is %d",
                     requestedName.c_str(), static_cast<int>(channelID));
            return StartupFailed();
        }
    }
    const char* name = IPCGetName();
    ipcName = name != nullptr ? name : "";
    if (!CreateIPCChannel()) return StartupFailed();
    started = true;
    return true;
}

bool IPCChannel::StartupFailed() {
    DestroyIPCChannel();
    DestroyMessageWindow();
    SetLastError(ERROR_OPEN_FAILED);
    return false;
}

void IPCChannel::Shutdown() {
    DestroyIPCChannel();
    IPCTryCleanup();
    DestroyMessageWindow();
}

bool IPCChannel::CreateMessageWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    bool unregistered = false;
    if (windowClassRegistered.compare_exchange_strong(unregistered, true)) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.style = 0;
        wc.lpfnWndProc = &IPCChannel::ChannelWindowProc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClassName;
        RegisterClassExW(&wc);
    }
    const HWND made = CreateWindowExW(0, kWindowClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, instance, nullptr);
    if (made == nullptr) return false;
    SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window = made;
    taskRunner = TaskRunner::Create(made);
    return true;
}

namespace {

bool OwnerThreadAlive(HWND w) {
    const DWORD owner = GetWindowThreadProcessId(w, nullptr);
    if (owner == GetCurrentThreadId()) return true;
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, owner);
    if (thread == nullptr) return false;
    const bool alive = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    CloseHandle(thread);
    return alive;
}

}  // namespace

void IPCChannel::DestroyMessageWindow() {
    HWND w = window;
    if (w == nullptr) return;
    // Pending tasks go unrun, with what they own, before the window.
    if (taskRunner) taskRunner->Close();
    taskRunner.reset();
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    // At process exit the channels of other threads are torn down after
    // those threads have gone; Wine's DestroyWindow of such a window sends
    // its dead owner a message and waits for ever. It went with its thread.
    if (OwnerThreadAlive(w)) DestroyWindow(w);
    window = nullptr;
}

bool IPCChannel::CreateIPCChannel() {
    channelHandle = ChannelCreate(channelID);
    if (channelHandle == 0) {
        // Also while a channel of this id destroyed from inside its own
        // dispatch is still on the stack: it holds the id until it is gone.
        DebugLog("IPCChannel::CreateIPCChannel()  the transport channel could not be opened "
                 "(the id is held, or the IPC instance refused it). channelID is %d",
                 static_cast<int>(channelID));
        return false;
    }
    listener.owner = this;
    if (listener.Start(false)) return true;
    DebugLog("IPCChannel::CreateIPCChannel()  the listener thread could not be started. "
             "channelID is %d",
             static_cast<int>(channelID));
    return false;
}

void IPCChannel::DestroyIPCChannel() {
    const TrelmChannel handle = channelHandle;
    if (handle == 0) return;
    channelHandle = 0;
    listener.RequestStop();
    ChannelDestroy(handle);
}

LRESULT CALLBACK IPCChannel::ChannelWindowProc(HWND hwnd, UINT message, WPARAM word,
                                               LPARAM value) {
    IPCChannel* channel = reinterpret_cast<IPCChannel*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const bool ours = message == kMsgPacketsWaiting || message == kMsgPeerDisconnected ||
                      message == kMsgRunTasks || (message == WM_TIMER && word == kTaskTimerID);
    if (channel != nullptr && ours && !channel->IsDestroyPending()) {
        DestroySoon::Scope scope(channel->destroySoon);
        channel->Dispatch(message, word, value);
        if (scope.Leave()) {
            // Destroyed from inside its own dispatch: the slot was cleared
            // then, the owner goes now that nothing of it is on the stack.
            channel->delegate->OnDestroyDue();
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, word, value);
}

void IPCChannel::Dispatch(UINT message, WPARAM word, LPARAM value) {
    WL_DCHECK_THREAD(windowThread, "a channel's events are dispatched on its window thread only");
    switch (message) {
    case kMsgPacketsWaiting:
        RunDrain(static_cast<uint32_t>(word));
        break;
    case kMsgPeerDisconnected:
        TakeDisconnects();
        break;
    // The runner is held for the pass: a task may close it, and the pass
    // must then find it closed, not gone.
    case kMsgRunTasks:
        if (const std::shared_ptr<TaskRunner> runner = taskRunner) runner->RunPosted();
        break;
    case WM_TIMER:
        if (const std::shared_ptr<TaskRunner> runner = taskRunner) runner->RunDue();
        break;
    default:
        break;
    }
}

void IPCChannel::WaitForEvent() {
    WL_DCHECK_THREAD(listener.Thread(), "the listener thread only waits for the channel's events");
    const int result = ChannelWaitForEvent(channelHandle, waitTimeout);
    if (result == TRELM_EVENT_PACKETS) {
        if (ListenerDelivery* mode = listenerDelivery.load())
            mode->TakeArrivals(channelHandle, listener);
        else
            ReceivePackets(false);
    } else if (result == TRELM_EVENT_DISCONNECT)
        ReceiveDisconnect(false);
    CheckDrainStall();
}

void IPCChannel::CheckDrainStall() {
    DWORD since = drainWaitingSince.load();
    if (since == 0 || (since & kStallReported) != 0 ||
        GetTickCount() - (since & ~kWaitFlags) < kStallMs)
        return;
    // Fails when the drain ran meanwhile: then nothing is late.
    if (!drainWaitingSince.compare_exchange_strong(since, since | kStallReported)) return;
    since &= ~kWaitFlags;
    DebugLog("IPCChannel  the channel's thread has not taken its packets for %lu ms (is its "
             "message loop running?). channelID is %d",
             static_cast<unsigned long>(GetTickCount() - since), static_cast<int>(channelID));
}

void IPCChannel::ReceivePackets(bool onWindowThread) {
    if (!onWindowThread) {
        RequestDrain();
        return;
    }
    // A drain now, in place of any on its way.
    uint32_t state = drainState.load();
    uint32_t post = 0;
    do {
        post = NextPost(state);
    } while (!drainState.compare_exchange_weak(state, post));
    RunDrain(post);
}

uint32_t IPCChannel::NextPost(uint32_t state) {
    return ((state & ~uint32_t(kDrainStageMask)) + (kDrainStageMask + 1)) | kDrainPosted;
}

void IPCChannel::RequestDrain() {
    uint32_t state = drainState.load();
    for (;;) {
        const uint32_t stage = state & kDrainStageMask;
        if (stage == kDrainRunning && GetTickCount() - drainSince < kRepostMs) {
            // Running: it looks again before it goes idle.
            if (drainState.compare_exchange_weak(
                    state, (state & ~uint32_t(kDrainStageMask)) | kDrainRunningMore))
                return;
            continue;
        }
        // On its way or running, and not held for long: nothing to add.
        if (stage != kDrainIdle && GetTickCount() - drainSince < kRepostMs) return;
        // Idle; or a post that a loop may have taken without dispatching
        // it, or a drain held by one handler: a new post replaces either.
        const uint32_t post = NextPost(state);
        if (!drainState.compare_exchange_weak(state, post)) continue;
        PostDrain(post, false);
        return;
    }
}

void IPCChannel::PostDrain(uint32_t post, bool timer) {
    drainSince = GetTickCount();
    DWORD none = 0;
    drainWaitingSince.compare_exchange_strong(none, (GetTickCount() & ~kWaitFlags) | kWaiting);
    const HWND w = window;
    bool posted = false;
    if (w != nullptr && timer) {
        // Window thread: one resumption at a time, for the latest post.
        CancelTask(drainTask);
        drainTask = PostDelayedTask([this, post] { RunDrain(post); }, kDrainResumeMs);
        posted = drainTask != 0;
    }
    if (w != nullptr && !posted) posted = PostMessageW(w, kMsgPacketsWaiting, post, 0) != 0;
    if (posted) return;
    // Lost: the next arrival asks again; nothing waits for the window meanwhile.
    drainWaitingSince = 0;
    uint32_t expected = post;
    drainState.compare_exchange_strong(expected, (post & ~uint32_t(kDrainStageMask)) | kDrainIdle);
}

void IPCChannel::RunDrain(uint32_t post) {
    uint32_t expected = post;
    const uint32_t number = post & ~uint32_t(kDrainStageMask);
    if ((post & kDrainStageMask) != kDrainPosted ||
        !drainState.compare_exchange_strong(expected, number | kDrainRunning))
        return;  // stale: a later post replaced it
    drainSince = GetTickCount();
    const DWORD waited = drainWaitingSince.exchange(0);
    const DWORD waitedSince = waited & ~kWaitFlags;
    if ((waited & kStallReported) != 0)
        DebugLog("IPCChannel  the channel's thread takes its packets again, after %lu ms. "
                 "channelID is %d",
                 static_cast<unsigned long>(GetTickCount() - waitedSince),
                 static_cast<int>(channelID));
    // Takes the waiting packets, within a bound checked after each one;
    // stops early if a handler had the channel destroyed, whose remaining
    // packets then go with the library channel.
    const int64_t began = NowMicros();
    if (!RunTurns(began)) {
        if (!IsDestroyPending()) ContinueDrain(number);
        return;
    }
    if (IsDestroyPending()) return;
    unsigned taken = 0;
    for (;;) {
        const uint32_t state = drainState.load();
        // A handler held this drain and a later post took over.
        if ((state & ~uint32_t(kDrainStageMask)) != number) return;
        SharePacket* packet =
            delivery ? delivery->TakeForWindow() : ChannelGetRecvPacket(channelHandle);
        if (packet == nullptr) {
            if (HasDueTurns()) {
                ContinueDrain(number);
                return;
            }
            uint32_t seen = state;
            if ((state & kDrainStageMask) == kDrainRunningMore) {
                // Packets arrived meanwhile: look again.
                drainState.compare_exchange_strong(seen, number | kDrainRunning);
                continue;
            }
            if (drainState.compare_exchange_strong(seen, number | kDrainIdle)) {
                ArmTurnTimer();
                // What the transport queued ahead of a waiting notice is taken.
                if (disconnectsWaitingSince != 0) ReportWaitingDisconnects();
                return;
            }
            continue;
        }
        DispatchPacket(packet);
        if (delivery) delivery->DoneOnWindow(packet);
        DestroySharePacket(packet);
        if (IsDestroyPending()) return;
        ++taken;
        if (taken >= kDrainPackets || NowMicros() - began >= kDrainMicros) {
            ContinueDrain(number);
            return;
        }
    }
}

void IPCChannel::ContinueDrain(uint32_t number) {
    // Timers and paints come only once no posted message is left: while
    // they wait, the drain goes behind them on a timer.
    const bool timer = (HIWORD(GetQueueStatus(QS_TIMER | QS_PAINT)) & (QS_TIMER | QS_PAINT)) != 0;
    uint32_t state = drainState.load();
    uint32_t post = 0;
    do {
        if ((state & ~uint32_t(kDrainStageMask)) != number) return;
        post = NextPost(state);
    } while (!drainState.compare_exchange_weak(state, post));
    PostDrain(post, timer);
}

void IPCChannel::RequestTurn(PacketReceiver* receiver, uint32_t delayMs) {
    if (receiver == nullptr) return;
    const DWORD due = GetTickCount() + delayMs;
    {
        std::lock_guard<Lock> guard(lock);
        bool known = false;
        for (TurnRequest& turn : turns) {
            if (turn.receiver != receiver) continue;
            known = true;
            if (static_cast<int32_t>(due - turn.due) < 0) turn.due = due;
        }
        if (!known) turns.push_back(TurnRequest{receiver, due});
        turnCount = turns.size();
    }
    if (delayMs == 0)
        RequestDrain();
    else if ((drainState.load() & kDrainStageMask) == kDrainIdle)
        ArmTurnTimer();
}

void IPCChannel::CancelTurns(PacketReceiver* receiver) {
    std::lock_guard<Lock> guard(lock);
    turns.erase(
        std::remove_if(turns.begin(), turns.end(),
                       [receiver](const TurnRequest& turn) { return turn.receiver == receiver; }),
        turns.end());
    turnCount = turns.size();
}

bool IPCChannel::HasDueTurns() {
    // Without the lock while there are none: a handler on another thread
    // may hold it, and channel packets must not wait for it.
    if (turnCount == 0) return false;
    const DWORD now = GetTickCount();
    std::lock_guard<Lock> guard(lock);
    for (const TurnRequest& turn : turns)
        if (static_cast<int32_t>(now - turn.due) >= 0) return true;
    return false;
}

bool IPCChannel::RunTurns(int64_t began) {
    if (turnCount == 0) return true;
    const DWORD now = GetTickCount();
    std::lock_guard<Lock> guard(lock);
    // Each turn that is due, oldest request first; one that asks again
    // meanwhile waits for the next drain.
    size_t left = turns.size();
    for (size_t i = 0; i < turns.size() && left > 0;) {
        --left;
        if (static_cast<int32_t>(now - turns[i].due) < 0) {
            ++i;
            continue;
        }
        if (NowMicros() - began >= kDrainMicros) return false;
        PacketReceiver* receiver = turns[i].receiver;
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(i));
        turnCount = turns.size();
        receiver->OnTurn();
        if (IsDestroyPending()) return true;
        // The call may have changed the list: start over on what is left.
        i = 0;
    }
    return true;
}

void IPCChannel::ArmTurnTimer() {
    const HWND w = window;
    if (w == nullptr || turnCount == 0) return;
    const DWORD now = GetTickCount();
    DWORD wait = 0;
    bool any = false;
    {
        std::lock_guard<Lock> guard(lock);
        for (const TurnRequest& turn : turns) {
            const int32_t until = static_cast<int32_t>(turn.due - now);
            const DWORD ms = until > 0 ? static_cast<DWORD>(until) : 0;
            if (!any || ms < wait) wait = ms;
            any = true;
        }
    }
    if (!any) return;
    // One wake-up at a time, for the first turn.
    CancelTask(turnTask);
    turnTask =
        PostDelayedTask([this] { RequestDrain(); }, std::max<DWORD>(wait, USER_TIMER_MINIMUM));
}

void IPCChannel::DispatchPacket(const SharePacket* packet) {
    // The packet outlives the dispatch: its bytes are read where they are.
    SerializeStream stream = SerializeStream::Borrow(packet->data, packet->dataSize);
    int32_t destID = 0;
    int32_t groupID = 0;
    if (!ReadPacketHeader(stream, &destID, &groupID)) return;
    const uint32_t dest = static_cast<uint32_t>(destID);
    const uint32_t group = static_cast<uint32_t>(groupID);
    delegate->OnChannelPacket(stream, group, dest, packet);
}

void IPCChannel::ReceiveDisconnect(bool onWindowThread) {
    if (!onWindowThread) {
        HWND w = window;
        // Lost, the notice waits in the transport for the next one's post.
        if (w != nullptr && !PostMessageW(w, kMsgPeerDisconnected, 0, 0))
            WL_LIMITED_LOG("Post failed: IPCChannel  a peer's disconnect is taken later. channelID is %d",
                           static_cast<int>(channelID));
        return;
    }
    // Takes every notice that is waiting, so that two disconnects behind one
    // wake-up are both seen; a later message may then find none.
    for (;;) {
        char name[TRELM_NAME_BUFFER] = {};
        const int taken = ChannelGetDisconnect(channelHandle, name);
        name[TRELM_NAME_BUFFER - 1] = '\0';
        // No notice, or one without a name: nothing that a group could match.
        if (taken == 0 || name[0] == '\0') break;
        ReportDisconnect(name);
        if (IsDestroyPending()) break;
    }
}

void IPCChannel::TakeDisconnects() {
    if ((drainState.load() & kDrainStageMask) == kDrainIdle) {
        ReportWaitingDisconnects();
        return;
    }
    if (disconnectsWaitingSince != 0) return;
    disconnectsWaitingSince = GetTickCount() | 1;
    disconnectTask = PostDelayedTask([this] { OnDisconnectWaitOver(); }, kDisconnectWaitMs);
}

void IPCChannel::ReportWaitingDisconnects() {
    if (disconnectsWaitingSince != 0) {
        disconnectsWaitingSince = 0;
        CancelTask(disconnectTask);
    }
    ReceiveDisconnect(true);
}

void IPCChannel::OnDisconnectWaitOver() {
    if (disconnectsWaitingSince == 0) return;
    if ((drainState.load() & kDrainStageMask) != kDrainIdle)
        WL_LIMITED_LOG("IPCChannel  a peer's end waited %lu ms for the drain: reported before "
                       "the packets still queued, of which the peer's last are then dropped. "
                       "channelID is %d",
                       static_cast<unsigned long>(GetTickCount() - disconnectsWaitingSince),
                       static_cast<int>(channelID));
    ReportWaitingDisconnects();
}

void IPCChannel::ForgetDisconnected(const std::string& name) {
    const auto known = std::find(disconnectedNames.begin(), disconnectedNames.end(), name);
    if (known != disconnectedNames.end()) disconnectedNames.erase(known);
}

void IPCChannel::ReportDisconnect(const char* name) {
    if (std::find(disconnectedNames.begin(), disconnectedNames.end(), name) !=
        disconnectedNames.end())
        return;
    disconnectedNames.push_back(name);
    if (disconnectedNames.size() > kMaxDisconnectedNames)
        disconnectedNames.erase(disconnectedNames.begin(),
                                disconnectedNames.end() - kKeptDisconnectedNames);
    delegate->OnPeerLost(name);
}

bool IPCChannel::SendRequest(const std::string& peer, const void* data, uint32_t size) {
    if (ChannelSendRequest(channelHandle, peer.c_str(), data, size) != 0) return true;
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
}

bool IPCChannel::SendRequestSync(const std::string& peer, const void* data, uint32_t size,
                                 SharePacket** response, uint32_t reserved1, uint32_t wait,
                                 uint32_t reserved2) {
    const int result = ChannelSendRequestSync(channelHandle, peer.c_str(), data, size, response,
                                              wait, reserved1, reserved2);
    if (result > 0) return true;
    SetLastError(result == 0 ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
    return false;
}

bool IPCChannel::SendResponse(const std::string& peer, const void* data, uint32_t size,
                              uint32_t serial) {
    if (ChannelSendResponse(channelHandle, peer.c_str(), data, size,
                            static_cast<int32_t>(serial)) != 0)
        return true;
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
}

std::string IPCChannel::GetIPCName() const {
    return ipcName;
}

TaskId IPCChannel::PostTask(Task task) {
    return taskRunner ? taskRunner->PostTask(std::move(task)) : 0;
}

TaskId IPCChannel::PostDelayedTask(Task task, uint32_t delayMs) {
    return taskRunner ? taskRunner->PostDelayedTask(std::move(task), delayMs) : 0;
}

bool IPCChannel::CancelTask(TaskId id) {
    return taskRunner ? taskRunner->CancelTask(id) : false;
}

void IPCChannel::DestroyAfterDispatch() {
    destroySoon.Mark();
    // Its tasks wait, unrun, for the destruction.
    if (taskRunner) taskRunner->Hold();
}

// The listener-thread delivery (ListenerDelivery): the channel's side.

bool IPCChannel::SetDelivery(uint32_t mode, bool serving) {
    if (mode != WL_DELIVER_WINDOW_THREAD && mode != WL_DELIVER_LISTENER_THREAD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool listenerMode = mode == WL_DELIVER_LISTENER_THREAD;
    if (listenerMode == (delivery != nullptr)) return true;
    // Sessions read the mode without a lock: it changes only before any.
    if (!listenerMode || serving || IsDispatching()) {
        SetLastError(ERROR_INVALID_STATE);
        return false;
    }
    delivery.reset(new ListenerDelivery([this] { RequestDrain(); }));
    listenerDelivery = delivery.get();
    // What arrived before the switch, the listener has not taken: it goes
    // to the window thread, as it would have.
    delivery->Sweep(channelHandle);
    return true;
}

void IPCChannel::CloseListenerDelivery() {
    if (delivery) delivery->Close();
}

}  // namespace wl
