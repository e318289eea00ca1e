// Helpers for programs written against workerlink's public interface only
// (the examples, the benchmarks, the hostile tests): a C++ class behind each
// C callback table. Not part of the shipped interface; header only. (The
// worker's 4138 announcement is workerlink::BitmapUpdateMessage.)
#pragma once

#include <stdint.h>

#include <workerlink.h>

namespace wlapp {

// The host side of one stub: override what the stub should call. Callbacks()
// is the table for CreateClientStub and stays valid as long as this object,
// which must outlive the stub. Every call comes on the channel's thread
// (GetCanvasSize on the thread that calls Draw) with the table's arguments
// as they are; the defaults do what a NULL member of the table does.
class ClientStubAdapter {
public:
    ClientStubAdapter() {
        callbacks_.OnReconnected = &ReconnectedThunk;
        callbacks_.OnDisconnected = &DisconnectedThunk;
        callbacks_.OnInvalidate = &InvalidateThunk;
        callbacks_.OnSessionMessage = &SessionMessageThunk;
        callbacks_.OnBitmapSize = &BitmapSizeThunk;
        callbacks_.GetCanvasSize = &CanvasSizeThunk;
        callbacks_.GetBitmapFilter = &BitmapFilterThunk;
        callbacks_.context = this;
    }
    virtual ~ClientStubAdapter() = default;
    ClientStubAdapter(const ClientStubAdapter&) = delete;
    ClientStubAdapter& operator=(const ClientStubAdapter&) = delete;

    ClientStubCallbacks* Callbacks() { return &callbacks_; }

protected:
    virtual void OnReconnected() {}
    virtual void OnDisconnected() {}
    // `rect` (never null from the library) lies inside the image.
    virtual void OnInvalidate(const RECT* /*rect*/) {}
    // `stream` is positioned after the id and valid during the call only.
    virtual bool OnSessionMessage(uint32_t /*messageID*/, void* /*stream*/) { return false; }
    virtual void OnBitmapSize(const SIZE* /*size*/) {}
    // `size` arrives as 0, 0.
    virtual void GetCanvasSize(SIZE* /*size*/) {}
    virtual bool GetBitmapFilter() { return false; }

private:
    static ClientStubAdapter* Of(void* context) { return static_cast<ClientStubAdapter*>(context); }
    static void WL_CALL ReconnectedThunk(void* context) { Of(context)->OnReconnected(); }
    static void WL_CALL DisconnectedThunk(void* context) { Of(context)->OnDisconnected(); }
    static void WL_CALL InvalidateThunk(void* context, const RECT* rect) {
        Of(context)->OnInvalidate(rect);
    }
    static bool WL_CALL SessionMessageThunk(void* context, uint32_t messageID, void* stream) {
        return Of(context)->OnSessionMessage(messageID, stream);
    }
    static void WL_CALL BitmapSizeThunk(void* context, const SIZE* size) {
        Of(context)->OnBitmapSize(size);
    }
    static void WL_CALL CanvasSizeThunk(void* context, SIZE* size) {
        Of(context)->GetCanvasSize(size);
    }
    static bool WL_CALL BitmapFilterThunk(void* context) { return Of(context)->GetBitmapFilter(); }

    ClientStubCallbacks callbacks_ = {};
};

// The worker side of one session: the ServerStubFactory makes one with the
// stub's table and returns its Callbacks(). OnRelease is the stub's last
// call (its table is gone by then, and Funcs() is null); the object may
// delete itself there. Calls come on the channel's thread, OnRelease on the
// thread that ends the session.
class ServerSessionAdapter {
public:
    explicit ServerSessionAdapter(ServerStubFuncs* funcs) : funcs_(funcs) {
        callbacks_.Release = &ReleaseThunk;
        callbacks_.OnSessionMessage = &SessionMessageThunk;
        callbacks_.OnResize = &ResizeThunk;
        callbacks_.context = this;
    }
    virtual ~ServerSessionAdapter() = default;
    ServerSessionAdapter(const ServerSessionAdapter&) = delete;
    ServerSessionAdapter& operator=(const ServerSessionAdapter&) = delete;

    ServerSessionCallbacks* Callbacks() { return &callbacks_; }
    ServerStubFuncs* Funcs() const { return funcs_; }

    // The table's Send for a message object; false once the stub is gone.
    template <class M>
    bool Send(M* message) {
        return funcs_ != nullptr && funcs_->Send(funcs_->context, WlMessageArg(message));
    }

protected:
    virtual void OnRelease() = 0;
    // `stream` is positioned after the id and valid during the call only.
    virtual bool OnSessionMessage(uint32_t /*messageID*/, void* /*stream*/) { return false; }
    virtual bool OnResize(int32_t /*width*/, int32_t /*height*/) { return false; }

private:
    static ServerSessionAdapter* Of(void* context) {
        return static_cast<ServerSessionAdapter*>(context);
    }
    static void WL_CALL ReleaseThunk(void* context) {
        ServerSessionAdapter* self = Of(context);
        self->funcs_ = nullptr;
        self->OnRelease();
    }
    static bool WL_CALL SessionMessageThunk(void* context, uint32_t messageID, void* stream) {
        return Of(context)->OnSessionMessage(messageID, stream);
    }
    static bool WL_CALL ResizeThunk(void* context, int32_t width, int32_t height) {
        return Of(context)->OnResize(width, height);
    }

    ServerStubFuncs* funcs_;
    ServerSessionCallbacks callbacks_ = {};
};

}  // namespace wlapp
