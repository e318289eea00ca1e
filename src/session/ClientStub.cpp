#include "session/ClientStub.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "channel/IPCChannel.h"
#include "common/LogLimit.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/SerializeStream.h"
#include "session/SessionChannel.h"
#include "session/SessionRegistry.h"
#include "session/StubTable.h"
#include "sharebitmap/ShareBitmapHolder.h"

namespace wl {
namespace {

ClientStub* StubOf(void* context) { return static_cast<ClientStub*>(context); }

// The table holds plain functions, so the stub travels as the context argument. A null context is
// refused here because there is no object to call.
bool WL_CALL FuncGetBitmap(void* context, uint32_t* bitmap) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->GetBitmap(bitmap);
}

bool WL_CALL FuncDraw(void* context, HDC target, const RECT* dest) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->Draw(target, dest);
}

bool WL_CALL FuncSendHostValues(void* context, int32_t a, int32_t b, int32_t c) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->SendHostValues(a, b, c);
}

bool WL_CALL FuncSetAutoReconnect(void* context, unsigned char enabled) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    StubOf(context)->SetAutoReconnect(enabled);
    return true;
}

bool WL_CALL FuncResize(void* context, int32_t width, int32_t height) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->Resize(width, height);
}

// Clamps a 64-bit coordinate into the 32-bit range of a RECT.
LONG ClampToLong(int64_t value) {
    // The cast comes after both limits, so it cannot wrap: 2147484000 becomes 2147483647, not a
    // negative number.
    return static_cast<LONG>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, value)));
}

}  // namespace

ClientStub::ClientStub(uint16_t channelID, ClientStubCallbacks* callbacks, uint32_t groupID,
                       const wchar_t* loadName, const wchar_t* exeName, const wchar_t* appName)
    : SessionHandler(channelID, groupID, loadName, exeName, appName),
      shareBitmap(new ShareBitmapHolder()),
      callbacks(callbacks),
      funcs(new ClientStubFuncs{TableSend<ClientStub>, TableSendSync<ClientStub>,
                                TableRespond<ClientStub>, FuncGetBitmap, FuncDraw,
                                FuncSendHostValues, FuncSetAutoReconnect, FuncResize, this}),
      listenerCallbacks(callbacks) {
    if (callbacks != nullptr) RegisterWithChannel();
}

ClientStub::~ClientStub() {
    LeaveListener(false);
    if (IPCChannel* transport = GetTransport()) transport->CancelTurns(this);
    shareBitmap.reset();
    EndSession();
    callbacks = nullptr;
    DeleteBitmap(memBitmap);
    memBitmap = 0;
    funcs.reset();
    if (canvas != 0) DeleteCanvas(canvas);
    canvas = 0;
}

ClientStub::CallbackScope::~CallbackScope() {
    ClientStub* stub = stub_;
    // Held by the listener: the listener's release frees the stub.
    if (scope_.Leave() && !stub->IsHeldByListener()) delete stub;
}

void ClientStub::Destroy() {
    WL_DCHECK_THREAD_OF(callbacks != nullptr ? GetWindowThread() : nullptr,
                        "a stub with callbacks is destroyed on its channel's thread");
    // Called from inside one of this stub's callbacks: end the session and
    // silence the stub now, free it when the outermost callback returns.
    if (destroySoon.IsPending()) return;
    listenerCallbacks = nullptr;
    // The listener may be inside OnSessionMessage: then its release frees
    // the stub, on this thread, once the call has returned.
    if (LeaveListener(true)) {
        destroySoon.Mark();
    } else if (destroySoon.Request()) {
        delete this;
        return;
    }
    funcs->context = nullptr;
    EndSession();
    callbacks = nullptr;
}

void ClientStub::RegisterWithChannel() {
    // Only a host channel takes host stubs.
    SessionRegistry* registry = SessionDirectory::Find(channelID);
    if (registry != nullptr) registry->CreateSession(this);
}

void ClientStub::EndSession() {
    if (sessionEnded) return;
    sessionEnded = true;
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return;
    // Unheard (before the handshake it is only queued, and the stub leaves
    // before any flush), the worker's stub ends with the host's channel.
    DestroySessionMessage message;
    SendRequest(&message);
    channel->DestroySession(groupID, id);
}

bool ClientStub::OnMessage(uint32_t messageID, SerializeStream& stream) {
    bool result = false;
    {
        // The inner block closes this scope before the return. The result is a local, so it can
        // still be read if the scope deletes the stub.
        CallbackScope scope(this);
        if (messageID == static_cast<uint32_t>(kBitmapUpdateID)) {
            BitmapUpdateMessage update;
            // A truncated announcement carries no size to act on.
            if (update.Read(stream)) result = OnBitmapUpdated(update.size.cx, update.size.cy);
        } else if (callbacks != nullptr && callbacks->OnSessionMessage != nullptr) {
            result = callbacks->OnSessionMessage(callbacks->context, messageID, stream.AsHandle());
        }
    }
    // The stub may be gone here.
    return result;
}

bool ClientStub::TakesOnListener(uint32_t messageID) {
    return messageID != static_cast<uint32_t>(kBitmapUpdateID) &&
           messageID != static_cast<uint32_t>(kInitSessionID) &&
           messageID != static_cast<uint32_t>(kInitSessionCompleteID);
}

bool ClientStub::OnListenerMessage(uint32_t messageID, SerializeStream& stream) {
    ClientStubCallbacks* table = listenerCallbacks.load(std::memory_order_acquire);
    if (table == nullptr || table->OnSessionMessage == nullptr) return false;
    return table->OnSessionMessage(table->context, messageID, stream.AsHandle());
}

void ClientStub::OnListenerReleased() {
    if (destroySoon.IsPending() && !destroySoon.InUse()) delete this;
}

bool ClientStub::OnBitmapUpdated(int32_t width, int32_t height) {
    // The size comes from the worker: refuse what no shared block can hold.
    if (ShareBitmap::BlockSize(width, height) == 0 || callbacks == nullptr || !shareBitmap)
        return false;
    const DWORD now = GetTickCount();
    bool current = false;
    if (shareBitmap->HasBitmap()) {
        SIZE size = shareBitmap->GetSize();
        current = size.cx == width && size.cy == height;
    }
    if (current) {
        // The worker's latest size is the one open.
        deferred = false;
        if (copyScheduled) {
            // The turn on its way takes what this announcement marked.
            CallbackScope scope(this);
            SIZE size = {width, height};
            if (callbacks->OnBitmapSize != nullptr)
                callbacks->OnBitmapSize(callbacks->context, &size);
            return true;
        }
    } else {
        if (failedOpen && now - failedOpenAt < kReopenMs) return false;
        if (const DWORD wait = ResizeWait()) {
            deferredSize = {width, height};
            deferred = true;
            RequestTurn(wait);
            return true;
        }
    }
    CallbackScope scope(this);
    if (!current) {
        deferred = false;
        copyScheduled = false;
        if (!shareBitmap->Open(BuildBitmapName(), width, height)) {
            shareBitmap->Close();
            failedOpen = true;
            failedOpenAt = now;
            return false;
        }
        failedOpen = false;
        resizeTokensMs -= kResizeMs;
    }
    SIZE size = {width, height};
    if (callbacks->OnBitmapSize != nullptr) callbacks->OnBitmapSize(callbacks->context, &size);
    if (destroySoon.IsPending()) return true;

    EnsureMemBitmap(width, height);
    CopyStep();
    return true;
}

void ClientStub::CopyStep() {
    if (!shareBitmap || callbacks == nullptr) return;
    bool more = false;
    const bool copied = shareBitmap->ReadToBitmap(&memBitmap, kCopyBudget, &more);
    copyScheduled = more;
    // Nothing copied with a part left: the worker holds the mutex; look
    // again a little later rather than on every turn.
    if (more) RequestTurn(copied ? 0 : kBusyRetryMs);
    if (!copied) return;
    RECT dirty = {0, 0, 0, 0};
    shareBitmap->GetDirtyRect(&dirty);
    // The rectangle was read from memory the worker writes: report only what
    // lies inside the image.
    const SIZE size = shareBitmap->GetSize();
    RECT image = {0, 0, size.cx, size.cy};
    RECT clipped = {0, 0, 0, 0};
    if (!IntersectRect(&clipped, &dirty, &image)) return;
    if (callbacks != nullptr && callbacks->OnInvalidate != nullptr)
        callbacks->OnInvalidate(callbacks->context, &clipped);
}

void ClientStub::OnTurn() {
    if (callbacks == nullptr) return;
    CallbackScope scope(this);
    if (deferred) {
        const DWORD wait = ResizeWait();
        if (wait == 0) {
            deferred = false;
            OnBitmapUpdated(deferredSize.cx, deferredSize.cy);
            return;
        }
        RequestTurn(wait);
    }
    if (copyScheduled) {
        copyScheduled = false;
        CopyStep();
    }
}

DWORD ClientStub::ResizeWait() {
    const DWORD now = GetTickCount();
    const DWORD full = kResizeBurst * kResizeMs;
    const DWORD gained = now - resizeTick;
    resizeTick = now;
    resizeTokensMs = gained >= full - resizeTokensMs ? full : resizeTokensMs + gained;
    return resizeTokensMs >= kResizeMs ? 0 : kResizeMs - resizeTokensMs;
}

void ClientStub::RequestTurn(uint32_t delayMs) {
    if (IPCChannel* transport = GetTransport()) transport->RequestTurn(this, delayMs);
}

bool ClientStub::EnsureMemBitmap(int32_t width, int32_t height) {
    if (memBitmap != 0) {
        SIZE size = {0, 0};
        // A bitmap whose size cannot be read is treated like one of the wrong size and replaced.
        if (GetBitmapSize(memBitmap, &size) && size.cx == width && size.cy == height) return false;
        DeleteBitmap(memBitmap);
        memBitmap = 0;
    }
    memBitmap = CreateMemBitmap(width, height);
    // The filter is set on the bitmap itself, so the host is asked again for each new one. Without
    // the callback it is nearest.
    bool smooth = false;
    if (callbacks != nullptr && callbacks->GetBitmapFilter != nullptr) {
        CallbackScope scope(this);
        smooth = callbacks->GetBitmapFilter(callbacks->context);
    }
    SetBitmapFilter(memBitmap, smooth ? VASKEL_FILTER_SMOOTH : VASKEL_FILTER_NEAREST);
    return true;
}

bool ClientStub::IsOffOwnerThread() const {
    return callbacks != nullptr && IsOffChannelThread();
}

bool ClientStub::Draw(HDC target, const RECT* dest) {
    // Draw shares the pixels with the window thread's 4138.
    if (IsOffOwnerThread()) return Refuse(ERROR_INVALID_THREAD_ID);
    if (callbacks == nullptr) return Refuse(ERROR_INVALID_STATE);
    if (dest == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
    CallbackScope scope(this);
    SIZE size = {0, 0};
    if (callbacks->GetCanvasSize != nullptr) callbacks->GetCanvasSize(callbacks->context, &size);
    if (canvas == 0 || canvasSize.cx != size.cx || canvasSize.cy != size.cy) {
        if (canvas != 0) DeleteCanvas(canvas);
        canvas = CreateCanvas(size.cx, size.cy, 0);
        canvasSize = size;
    }
    RECT r;
    CopyRect(&r, dest);
    // 64-bit arithmetic: the host's rectangle and size may be anything.
    if (static_cast<int64_t>(r.right) - r.left > size.cx)
        r.right = ClampToLong(static_cast<int64_t>(r.left) + size.cx);
    if (static_cast<int64_t>(r.bottom) - r.top > size.cy)
        r.bottom = ClampToLong(static_cast<int64_t>(r.top) + size.cy);
    RECT s = {0, 0, ClampToLong(static_cast<int64_t>(r.right) - r.left),
              ClampToLong(static_cast<int64_t>(r.bottom) - r.top)};
    FillSolidRectEx(canvas, 0, &s, 0);
    SetCanvasFilter(canvas, VASKEL_FILTER_SMOOTH);
    DrawBitmap(canvas, &s, memBitmap, VASKEL_DRAW_COPY);
    GdiTransCanvas(target, &r, canvas, &s, VASKEL_ALPHA_OPAQUE);
    return true;
}

bool ClientStub::Resize(int32_t width, int32_t height) {
    // The shared bitmap is the window thread's (4138): the result stays true.
    if (IsOffOwnerThread()) {
        WL_LOG_ONCE(
            "ClientStub::Resize()  called off the channel's thread: ignored (this line "
            "is written once). groupID is %d; id is %d",
            static_cast<int>(groupID), static_cast<int>(id));
        return true;
    }
    if (shareBitmap) shareBitmap->Close();
    // True whatever the send gives, as for every table request: before the
    // handshake the request is queued (false) and sent with the flush.
    ResizeMessage message(width, height);
    SendRequest(&message);
    return true;
}

// Hands out the stub's own bitmap handle. It stops being valid when EnsureMemBitmap replaces the
// bitmap for another size or the stub is deleted.
bool ClientStub::GetBitmap(uint32_t* bitmap) const {
    if (memBitmap != 0 && bitmap != nullptr) *bitmap = memBitmap;
    return true;
}

bool ClientStub::SendHostValues(int32_t a, int32_t b, int32_t c) {
    // As Resize: queued before the handshake, true either way.
    HostValuesMessage message(a, b, c);
    SendRequest(&message);
    return true;
}

bool ClientStub::HasSharedBitmap() const { return shareBitmap && shareBitmap->HasBitmap(); }

std::string ClientStub::BuildBitmapName() const {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return std::string();
    return channel->GetPeerName(groupID) + "_" + channel->GetTransport().GetIPCName() + "_" +
           std::to_string(static_cast<int32_t>(id));
}

bool ClientStub::SetEvents(const ClientStubEvents* table) {
    if (IsOffOwnerThread()) return Refuse(ERROR_INVALID_THREAD_ID);
    ClientStubEvents copy = {};
    if (table != nullptr) {
        if (table->size < offsetof(ClientStubEvents, OnLaunchFailed))
            return Refuse(ERROR_INVALID_PARAMETER);
        // A table from an older header is shorter, a newer one longer: take
        // what both know, the rest stays 0.
        std::memcpy(&copy, table, std::min<size_t>(table->size, sizeof copy));
        copy.size = sizeof copy;
    }
    events = copy;
    if (SessionRegistry* registry = SessionDirectory::Find(channelID))
        registry->WatchHandshake(this);
    return true;
}

uint32_t ClientStub::GetHandshakeTimeout() const {
    // Zero stands for the default, whether no table was set or the host left the member at 0.
    return events.handshakeTimeout != 0 ? events.handshakeTimeout : WL_DEFAULT_HANDSHAKE_TIMEOUT;
}

void ClientStub::OnLaunchFailed(uint32_t error) {
    WL_DCHECK_THREAD_OF(GetWindowThread(), "a stub's launch reports run on its channel's thread");
    if (callbacks == nullptr || events.OnLaunchFailed == nullptr) return;
    CallbackScope scope(this);
    events.OnLaunchFailed(events.context, error);
}

void ClientStub::OnHandshakeOverdue(uint32_t stage, uint32_t waited) {
    WL_DCHECK_THREAD_OF(GetWindowThread(),
                        "a stub's handshake watches run on its channel's thread");
    if (callbacks == nullptr || events.OnHandshakeTimeout == nullptr) return;
    CallbackScope scope(this);
    events.OnHandshakeTimeout(events.context, stage, waited);
}

void ClientStub::OnReconnectsExhausted() {
    WL_DCHECK_THREAD_OF(GetWindowThread(), "a stub's peer losses run on its channel's thread");
    if (callbacks == nullptr || events.OnGaveUp == nullptr) return;
    CallbackScope scope(this);
    events.OnGaveUp(events.context, reconnectCount + 1, LastWorkerExitCode());
}

uint32_t ClientStub::LastWorkerExitCode() const {
    const SessionRegistry* registry = SessionDirectory::Find(channelID);
    return registry != nullptr ? registry->GetLastExitCode(groupID)
                               : static_cast<uint32_t>(STILL_ACTIVE);
}

void ClientStub::OnPeerLost() {
    WL_DCHECK_THREAD_OF(GetWindowThread(), "a stub's peer losses run on its channel's thread");
    if (callbacks == nullptr) return;
    CallbackScope scope(this);
    if (shareBitmap && shareBitmap->HasBitmap()) shareBitmap->Close();
    if (events.OnWorkerLost != nullptr) {
        events.OnWorkerLost(events.context, LastWorkerExitCode());
        if (destroySoon.IsPending()) return;
    }
    if (autoReconnect != 0) {
        RegisterWithChannel();
        if (callbacks->OnReconnected != nullptr) callbacks->OnReconnected(callbacks->context);
    } else if (callbacks->OnDisconnected != nullptr) {
        callbacks->OnDisconnected(callbacks->context);
    }
}

}  // namespace wl
