#include "channel/IPCChannel.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/DebugLog.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"

namespace wl {
namespace {

const wchar_t kWindowClassName[] = L"SESSION_CHANNEL_MSG_WIN_CLASS";

// Disconnected names kept: past kMaxDisconnectedNames the oldest are dropped
// down to the newest kKeptDisconnectedNames.
constexpr size_t kMaxDisconnectedNames = 20;
constexpr size_t kKeptDisconnectedNames = 10;
// A posted kMsgPacketsWaiting not handled after this long (taken by a loop
// that did not dispatch it) no longer holds back the next one.
constexpr DWORD kRepostMs = 250;
// One drain takes at most this many packets, or this long, then lets the
// window thread serve its other messages and resumes behind them: a peer
// that keeps sending cannot hold the thread.
constexpr unsigned kDrainPackets = 1024;
constexpr int64_t kDrainMicros = 10000;
// The drain resumes through this timer (kind 103, parameter 0) when timers
// or paints wait: they come only once no posted message is left.
constexpr uint32_t kDrainTimerID = 103;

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

// One level of a channel's dispatch, counted so that a destruction requested
// inside it can be deferred until the outermost level has returned.
class DispatchScope {
public:
    explicit DispatchScope(std::atomic<int>& depth) : depth_(depth) { ++depth_; }
    ~DispatchScope() { --depth_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    std::atomic<int>& depth_;
};

}  // namespace

IPCChannel::IPCChannel() = default;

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

bool IPCChannel::Startup() {
    if (started) return true;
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
        if (!IPCStartup(requestedName.c_str()) && !IPCIsActive()) {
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
                      message == kMsgProcessCreated || message == kMsgProcessFailed ||
                      message == kMsgProcessEnded || message == WM_TIMER;
    if (channel != nullptr && ours && !channel->destroyPending) {
        {
            DispatchScope scope(channel->dispatchDepth);
            channel->Dispatch(message, word, value);
        }
        if (channel->dispatchDepth == 0 && channel->destroyPending) {
            // Destroyed from inside its own dispatch: the slot was cleared
            // then, the object goes now that nothing of it is on the stack.
            delete channel;
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, word, value);
}

void IPCChannel::Dispatch(UINT message, WPARAM word, LPARAM value) {
    WL_DCHECK_THREAD(windowThread, "a channel's events are dispatched on its window thread only");
    switch (message) {
    case kMsgPacketsWaiting:
        ReceivePackets(true);
        break;
    case kMsgPeerDisconnected:
        ReceiveDisconnect(true);
        break;
    case kMsgProcessCreated:
        OnCreateProcessFinished(word, value);
        break;
    case kMsgProcessFailed:
        OnCreateProcessFailed(word, value);
        break;
    case kMsgProcessEnded:
        OnProcessEnded(word, value);
        break;
    case WM_TIMER: {
        const uint32_t id = static_cast<uint32_t>(word);
        KillTimer(window, id);
        if (id == kDrainTimerID)
            ReceivePackets(true);
        else
            OnTimer(TimerKind(id), TimerParameter(id));
        break;
    }
    default:
        break;
    }
}

void IPCChannel::WaitForEvent() {
    WL_DCHECK_THREAD(listener.Thread(), "the listener thread only waits for the channel's events");
    const int result = ChannelWaitForEvent(channelHandle, waitTimeout);
    if (result == TRELM_EVENT_PACKETS)
        ReceivePackets(false);
    else if (result == TRELM_EVENT_DISCONNECT)
        ReceiveDisconnect(false);
}

void IPCChannel::ReceivePackets(bool onWindowThread) {
    if (!onWindowThread) {
        // The read (an exchange, as the drain's clearing) is a full barrier: the packets that the listener has just
        // queued are seen by a drain that clears the flag after it.
        const DWORD posted = packetsPosted.fetch_add(0);
        if (posted != 0 && GetTickCount() - posted < kRepostMs) return;
        HWND w = window;
        if (w == nullptr) return;
        packetsPosted.exchange(GetTickCount() | 1);
        if (!PostMessageW(w, kMsgPacketsWaiting, 0, 0)) packetsPosted.exchange(0);
        return;
    }
    packetsPosted.exchange(0);
    // Drains the waiting packets, a bounded batch at a time; stops early if
    // a handler had the channel destroyed, whose remaining packets then go
    // with the library channel.
    const int64_t began = NowMicros();
    unsigned taken = 0;
    SharePacket* packet = ChannelGetRecvPacket(channelHandle);
    while (packet != nullptr) {
        DispatchPacket(packet);
        DestroySharePacket(packet);
        if (destroyPending) return;
        ++taken;
        if (taken >= kDrainPackets || ((taken & 15) == 0 && NowMicros() - began >= kDrainMicros)) {
            ContinueDrain();
            return;
        }
        packet = ChannelGetRecvPacket(channelHandle);
    }
}

void IPCChannel::ContinueDrain() {
    HWND w = window;
    if (w == nullptr) return;
    const DWORD now = GetTickCount() | 1;
    if ((HIWORD(GetQueueStatus(QS_TIMER | QS_PAINT)) & (QS_TIMER | QS_PAINT)) != 0) {
        // A posted message would come first again: the drain goes behind
        // them on a timer, in place of any message already on its way.
        packetsPosted.exchange(now);
        MSG queued;
        while (PeekMessageW(&queued, w, kMsgPacketsWaiting, kMsgPacketsWaiting, PM_REMOVE)) {
        }
        if (SetTimer(w, kDrainTimerID, USER_TIMER_MINIMUM, nullptr) != 0) return;
        packetsPosted.exchange(0);
    }
    // One message on its way at a time: the listener's, if it has posted
    // since this drain began, or this one.
    DWORD idle = 0;
    if (!packetsPosted.compare_exchange_strong(idle, now)) return;
    if (!PostMessageW(w, kMsgPacketsWaiting, 0, 0)) packetsPosted.exchange(0);
}

void IPCChannel::DispatchPacket(const SharePacket* packet) {
    // The packet outlives the dispatch: its bytes are read where they are.
    SerializeStream stream = SerializeStream::Borrow(packet->data, packet->dataSize);
    int32_t destID = 0;
    int32_t groupID = 0;
    if (!ReadPacketHeader(stream, &destID, &groupID)) return;
    const uint32_t dest = static_cast<uint32_t>(destID);
    const uint32_t group = static_cast<uint32_t>(groupID);
    if (!AcceptsSender(group, dest, packet)) return;
    if (HandleChannelMessage(stream, group, dest)) return;
    std::lock_guard<Lock> guard(lock);
    PacketReceiver* handler = FindSessionHandler(group, dest);
    if (handler != nullptr) handler->OnReceivePacket(stream, packet);
}

void IPCChannel::ReceiveDisconnect(bool onWindowThread) {
    if (!onWindowThread) {
        HWND w = window;
        // Lost, the notice waits in the transport for the next one's post.
        if (w != nullptr && !PostMessageW(w, kMsgPeerDisconnected, 0, 0))
            DebugLog("Post failed: IPCChannel::ReceiveDisconnect. channelID is %d",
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
        if (destroyPending) break;
    }
}

void IPCChannel::ReportDisconnect(const char* name) {
    if (std::find(disconnectedNames.begin(), disconnectedNames.end(), name) !=
        disconnectedNames.end())
        return;
    disconnectedNames.push_back(name);
    if (disconnectedNames.size() > kMaxDisconnectedNames)
        disconnectedNames.erase(disconnectedNames.begin(),
                                disconnectedNames.end() - kKeptDisconnectedNames);
    OnDisconnect(name);
}

bool IPCChannel::SendRequest(uint32_t groupID, const void* data, uint32_t size) {
    const std::string peer = GetPeerName(groupID);
    if (ChannelSendRequest(channelHandle, peer.c_str(), data, size) != 0) return true;
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
}

bool IPCChannel::SendRequestSync(uint32_t groupID, const void* data, uint32_t size,
                                 SharePacket** response, uint32_t reserved1, uint32_t wait,
                                 uint32_t reserved2) {
    const std::string peer = GetPeerName(groupID);
    const int result = ChannelSendRequestSync(channelHandle, peer.c_str(), data, size, response,
                                              wait, reserved1, reserved2);
    if (result > 0) return true;
    SetLastError(result == 0 ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
    return false;
}

bool IPCChannel::SendResponse(uint32_t groupID, const void* data, uint32_t size,
                              uint32_t serial) {
    const std::string peer = GetPeerName(groupID);
    if (ChannelSendResponse(channelHandle, peer.c_str(), data, size,
                            static_cast<int32_t>(serial)) != 0)
        return true;
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
}

std::string IPCChannel::GetIPCName() const {
    return ipcName;
}

void IPCChannel::SetChannelTimer(uint32_t kind, uint32_t elapse, uint32_t parameter) {
    SetTimer(window, MakeTimerID(kind, parameter), elapse, nullptr);
}

void IPCChannel::KillChannelTimer(uint32_t kind, uint32_t parameter) {
    KillTimer(window, MakeTimerID(kind, parameter));
}

}  // namespace wl
