// The host-side end of a session: the host's ClientStubFuncs table and
// callbacks, and the drawing of the worker's pixels.
//
// Owned by the host application (CreateClientStub / DestroyClientStub). The
// callbacks run on the host channel's window thread; Draw, which shares
// memBitmap with the handling of message 4138, belongs on that thread too.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Vaskel32.h"
#include "common/DestroySoon.h"
#include "session/SessionHandler.h"
#include "workerlink/stubs.h"

namespace wl {

class ShareBitmapHolder;

class ClientStub : public SessionHandler {
public:
    // Registers with the host channel (CreateSession) when callbacks is set.
    // `callbacks` is not owned and must outlive the stub.
    ClientStub(uint16_t channelID, ClientStubCallbacks* callbacks, uint32_t groupID,
               const wchar_t* loadName, const wchar_t* exeName, const wchar_t* appName);
    // Closes the shared bitmap, ends the session (4130) and frees the pixels.
    ~ClientStub() override;

    // A stub with callbacks belongs to its channel's thread, where its
    // callbacks run: Draw, Resize, SetEvents and Destroy belong there too.
    // True when the caller is elsewhere (false without callbacks or channel).
    bool IsOffOwnerThread() const;

    // What DestroyClientStub does: deletes the stub, or, while one of its own
    // callbacks is on the stack, ends the session now and deletes the stub
    // when the outermost callback returns.
    void Destroy();

    // The table handed to the host; its context is this stub.
    ClientStubFuncs* GetFuncs() const { return funcs.get(); }

    // Sends 4130 and leaves the channel's group, once; the stub stays.
    void EndSession() override;
    bool OnMessage(uint32_t messageID, SerializeStream& stream) override;
    void OnPeerLost() override;
    // The events of ClientStubEvents, on the channel's thread.
    void OnReconnectsExhausted() override;
    void OnLaunchFailed(uint32_t error) override;
    void OnHandshakeOverdue(uint32_t stage, uint32_t waited) override;
    uint32_t GetHandshakeTimeout() const override;

    // Copies the members of `events` that its size covers; null clears them.
    // A pending handshake time-out restarts. False for a size that does not
    // reach the callbacks, and off the owner thread.
    bool SetEvents(const ClientStubEvents* events);

    // Message 4138: open the worker's shared bitmap of that size, copy its
    // dirty pixels into memBitmap and report them. A copy takes at most
    // kCopyBudget bytes per turn of the loop and goes on in later turns; a
    // size that failed to open is not tried again, nor any other, for
    // kReopenMs; another size than the last opened one is taken no sooner
    // than kResizeMs after the one before, after a first few (the last one
    // asked for meanwhile counts).
    bool OnBitmapUpdated(int32_t width, int32_t height);
    // The channel's turn asked for by the copy or a deferred size.
    void OnTurn() override;
    // A memory bitmap of exactly that size; true when it was (re)created.
    bool EnsureMemBitmap(int32_t width, int32_t height);
    // Draws memBitmap into `target` through the canvas; false without
    // callbacks, and off the owner thread (ERROR_INVALID_THREAD_ID).
    bool Draw(HDC target, const RECT* dest);
    // Closes the shared bitmap, then asks the worker for the new size (4133).
    // True; off the owner thread nothing happens (logged once).
    bool Resize(int32_t width, int32_t height);
    // True; leaves *bitmap untouched while there is no memory bitmap.
    bool GetBitmap(uint32_t* bitmap) const;
    bool SendHostValues(int32_t a, int32_t b, int32_t c);
    void SetAutoReconnect(unsigned char enabled) { autoReconnect = enabled; }

    // Peer (worker) IPC name, "_", own IPC name, "_", own id; "" without a channel.
    std::string BuildBitmapName() const;

    // The listener-thread delivery: every message but 4138 and the
    // handshake's goes to OnSessionMessage there.
    static bool TakesOnListener(uint32_t messageID);
    ListenerDelivery::MessageFilter ListenerFilter() const override { return &TakesOnListener; }
    bool OnListenerMessage(uint32_t messageID, SerializeStream& stream) override;
    // Window thread: frees a stub destroyed while the listener was inside it.
    void OnListenerReleased() override;

    VaskelBitmap GetMemBitmap() const { return memBitmap; }
    VaskelCanvas GetCanvas() const { return canvas; }
    bool HasSharedBitmap() const;

private:
    // Counts the stub's entry points that may call back into the host, so that
    // a DestroyClientStub from inside a callback is deferred until the
    // outermost one returns. Its destructor may delete the stub.
    class CallbackScope {
    public:
        explicit CallbackScope(ClientStub* stub) : stub_(stub), scope_(stub->destroySoon) {}
        ~CallbackScope();
    private:
        ClientStub* stub_;
        DestroySoon::Scope scope_;
    };

    void RegisterWithChannel();
    // The exit code of the group's last worker (STILL_ACTIVE if ended by us).
    uint32_t LastWorkerExitCode() const;

    std::unique_ptr<ShareBitmapHolder> shareBitmap;
    ClientStubCallbacks* callbacks = nullptr;
    std::unique_ptr<ClientStubFuncs> funcs;
    // `callbacks` for the listener thread, which reads it there; null once
    // the stub is destroyed.
    std::atomic<ClientStubCallbacks*> listenerCallbacks{nullptr};
    VaskelBitmap memBitmap = 0;
    VaskelCanvas canvas = 0;
    SIZE canvasSize = {0, 0};
    uint32_t autoReconnect = 1;
    ClientStubEvents events = {};
    // Copies a part of the dirty image and reports it; asks for a turn
    // while more is left.
    void CopyStep();
    void RequestTurn(uint32_t delayMs);

    // When a shared bitmap last failed to open: a worker that announces
    // blocks that do not open, of one size or of many, gets one try per
    // kReopenMs, not one per message.
    DWORD failedOpenAt = 0;
    bool failedOpen = false;
    static constexpr DWORD kReopenMs = 100;
    // Opens of a new size (each means a new memory bitmap): kResizeBurst at
    // once, then one per kResizeMs, in milliseconds of refill; and the size
    // announced meanwhile, if it is another than the one open.
    DWORD resizeTokensMs = kResizeBurst * kResizeMs;
    DWORD resizeTick = 0;
    SIZE deferredSize = {0, 0};
    bool deferred = false;
    static constexpr DWORD kResizeMs = 100;
    static constexpr DWORD kResizeBurst = 4;
    // The milliseconds until the next open of a new size is allowed (0: now).
    DWORD ResizeWait();
    // Pixels copied per turn: a few milliseconds of the window thread.
    static constexpr size_t kCopyBudget = 8u << 20;
    // A turn is on its way to go on with the copy.
    bool copyScheduled = false;
    // The wait before trying again while the worker holds the mutex.
    static constexpr uint32_t kBusyRetryMs = 15;

    // The callbacks on the stack, and a destruction asked for inside them.
    DestroySoon destroySoon;
    bool sessionEnded = false;
};

}  // namespace wl
