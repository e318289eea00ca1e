#include "session/ServerStub.h"

#include <string>

#include "channel/IPCChannel.h"
#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/SerializeStream.h"
#include "session/SessionChannel.h"
#include "session/StubTable.h"
#include "sharebitmap/ShareBitmapHolder.h"

namespace wl {
namespace {

ServerStub* StubOf(void* context) { return static_cast<ServerStub*>(context); }

bool WL_CALL FuncClose(void* context) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->Close();
}

bool WL_CALL FuncCreateBitmap(void* context, int32_t width, int32_t height) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->CreateBitmap(width, height);
}

bool WL_CALL FuncUpdateBitmap(void* context, uint32_t bitmap, RECT dirty) {
    if (context == nullptr) return Refuse(ERROR_INVALID_HANDLE);
    return StubOf(context)->UpdateBitmap(bitmap, dirty);
}

}  // namespace

ServerStub::ServerStub(uint16_t channelID, ServerStubFactory factory, uint32_t groupID)
    : SessionHandler(channelID, groupID, nullptr, nullptr, nullptr),
      funcs(new ServerStubFuncs{FuncClose, TableSend<ServerStub>, TableSendSync<ServerStub>,
                                TableRespond<ServerStub>, FuncCreateBitmap, FuncUpdateBitmap,
                                this}),
      shareBitmap(new ShareBitmapHolder()) {
    if (factory != nullptr) {
        DestroySoon::Scope scope(destroySoon);
        sessionCallbacks = factory(funcs.get());
        scope.Leave();
    }
    constructing = false;
    if (destroySoon.IsPending()) {
        // Closed from inside the factory: the channel has not registered the
        // stub yet, so it cannot go away now. It declines the session instead
        // and stays inert until the host or the channel ends it.
        destroySoon.Unmark();
        ReleaseCallbacks();
    }
}

ServerStub::~ServerStub() {
    ending = true;
    ReleaseCallbacks();
    shareBitmap.reset();
    funcs.reset();
}

void ServerStub::ReleaseCallbacks() {
    ServerSessionCallbacks* callbacks = sessionCallbacks;
    sessionCallbacks = nullptr;
    if (callbacks != nullptr && callbacks->Release != nullptr) callbacks->Release(callbacks->context);
}

ServerStub::CallbackScope::~CallbackScope() {
    ServerStub* stub = stub_;
    if (scope_.Leave()) {
        stub->destroySoon.Unmark();
        stub->EndSession();  // deletes the stub
    }
}

bool ServerStub::Close() {
    EndSession();
    return true;
}

void ServerStub::EndSession() {
    if (ending) return;
    if (constructing) {
        destroySoon.Mark();
        funcs->context = nullptr;
        return;
    }
    if (!leftChannel) {
        leftChannel = true;
        if (SessionChannel* channel = GetChannel()) channel->DestroySession(groupID, id);
    }
    // The listener may be inside OnSessionMessage (on the listener, or on
    // another thread): then the window thread ends the stub after it.
    if (LeaveListener(true)) {
        destroySoon.Mark();
        funcs->context = nullptr;
        return;
    }
    if (!destroySoon.Request()) {
        // A callback of this stub is still running; it deletes the stub when
        // it returns. Nothing more is handed to the worker meanwhile.
        funcs->context = nullptr;
        return;
    }
    ending = true;
    delete this;
}

bool ServerStub::OnMessage(uint32_t messageID, SerializeStream& stream) {
    bool result = false;
    {
        CallbackScope scope(this);
        if (messageID == static_cast<uint32_t>(kDestroySessionID)) {
            EndSession();
            result = true;
        } else if (messageID == static_cast<uint32_t>(kResizeID)) {
            ResizeMessage resize;
            // A truncated resize carries no size to act on.
            if (resize.Read(stream)) result = OnResize(resize.size.cx, resize.size.cy);
        } else if (sessionCallbacks != nullptr && sessionCallbacks->OnSessionMessage != nullptr &&
                   !destroySoon.IsPending()) {
            result = sessionCallbacks->OnSessionMessage(sessionCallbacks->context, messageID,
                                                        stream.AsHandle());
        }
    }
    // The stub may be gone here.
    return result;
}

bool ServerStub::TakesOnListener(uint32_t messageID) {
    return messageID != static_cast<uint32_t>(kDestroySessionID) &&
           messageID != static_cast<uint32_t>(kResizeID) &&
           messageID != static_cast<uint32_t>(kInitSessionID) &&
           messageID != static_cast<uint32_t>(kInitSessionCompleteID);
}

bool ServerStub::OnListenerMessage(uint32_t messageID, SerializeStream& stream) {
    ServerSessionCallbacks* table = sessionCallbacks;
    if (table == nullptr || table->OnSessionMessage == nullptr || destroySoon.IsPending())
        return false;
    return table->OnSessionMessage(table->context, messageID, stream.AsHandle());
}

void ServerStub::OnListenerReleased() {
    if (!destroySoon.IsPending() || destroySoon.InUse()) return;
    destroySoon.Unmark();
    EndSession();  // deletes the stub, or defers again
}

bool ServerStub::OnResize(int32_t width, int32_t height) {
    if (sessionCallbacks == nullptr || sessionCallbacks->OnResize == nullptr ||
        destroySoon.IsPending())
        return false;
    CallbackScope scope(this);
    return sessionCallbacks->OnResize(sessionCallbacks->context, width, height);
}

std::string ServerStub::BuildBitmapName() const {
    SessionChannel* channel = GetChannel();
    if (channel == nullptr) return std::string();
    return channel->GetTransport().GetIPCName() + "_" + channel->GetPeerName(groupID) + "_" +
           std::to_string(static_cast<int32_t>(GetDestID()));
}

bool ServerStub::CreateBitmap(int32_t width, int32_t height) {
    if (ShareBitmap::BlockSize(width, height) == 0) return Refuse(ERROR_INVALID_PARAMETER);
    if (!shareBitmap) shareBitmap.reset(new ShareBitmapHolder());
    if (shareBitmap->HasBitmap()) {
        SIZE current = shareBitmap->GetSize();
        if (current.cx == width && current.cy == height) return true;
    }
    return shareBitmap->Create(BuildBitmapName(), width, height) || Refuse(ERROR_OUTOFMEMORY);
}

bool ServerStub::UpdateBitmap(VaskelBitmap bitmap, const RECT& rect) {
    if (!shareBitmap || !shareBitmap->HasBitmap()) return Refuse(ERROR_INVALID_STATE);
    if (shareBitmap->WriteFromBitmap(bitmap, rect)) return true;
    // Why it failed, for the last error: the source, a bitmap whose creation
    // failed, or the shared mutex held too long by the host.
    SIZE source = {0, 0};
    if (bitmap == 0 || !GetBitmapSize(bitmap, &source)) return Refuse(ERROR_INVALID_PARAMETER);
    if (shareBitmap->GetSize().cx == 0) return Refuse(ERROR_INVALID_STATE);
    return Refuse(ERROR_BUSY);
}

}  // namespace wl
