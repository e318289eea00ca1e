/* The session tables between the library and the applications.
 *
 * 32-bit and 64-bit builds export the same names. The tables are structs of
 * the platform's pointers, laid out by the compiler of the process that uses
 * them (a table of a 64-bit process has 8-byte members); they never leave
 * the process. Hosts and workers of either width talk to each other: what
 * travels between them is one wire format (docs/protocol.md).
 *
 * The host gets a ClientStubFuncs table from CreateClientStub and gives the
 * stub its ClientStubCallbacks; the worker's ServerStubFactory gets a
 * ServerStubFuncs table for each session the host opens and returns its
 * ServerSessionCallbacks. All members are cdecl. Every table function takes
 * the table's `context` as its first argument and returns false at once when
 * it is NULL.
 *
 * Message arguments: a `message` argument is not the IPCMessage pointer but
 * the address just past the message object's IPCMessage part, its one vtable
 * pointer: 4 bytes into the object in a 32-bit process, 8 in a 64-bit one
 * (sizeof(IPCMessage) is the pointer size); the stub steps back by as much to
 * reach the object whose Write it calls. NULL stays NULL and the call fails.
 * In C++ use the helpers of workerlink/calls.h (workerlink::Send(table,
 * message)), which take the message object itself, or pass
 * WlMessageArg(&message). In C (or any language), pass WlMessageArgOf of a
 * message made by WlCreateMessage (workerlink/c.h).
 *
 * Last errors: every false result of a table function sets one.
 *   ERROR_INVALID_HANDLE     the table's context is NULL (the stub is gone)
 *   ERROR_IO_PENDING         Send before the handshake: queued, not lost;
 *                            it goes out, in order, with the handshake
 *   ERROR_NOT_READY          SendSync or Respond before the handshake
 *   ERROR_BUSY               SendSync while another SendSync of the stub runs;
 *                            UpdateBitmap when the shared mutex stays held
 *   ERROR_TIMEOUT            SendSync: no answer within `wait`
 *   ERROR_BROKEN_PIPE        the transport did not take it, or the peer went
 *                            away during SendSync
 *   ERROR_INVALID_STATE      Respond with no request to answer; Draw on a
 *                            stub without callbacks; UpdateBitmap without a
 *                            shared bitmap
 *   ERROR_INVALID_PARAMETER  a NULL message, reply, body or destination; a
 *                            bitmap size or Vaskel32 bitmap that cannot be
 *                            used (a NULL reply still sends the request)
 *   ERROR_NOT_FOUND          the stub's channel has been destroyed
 *   ERROR_INVALID_THREAD_ID  Draw off the channel's thread
 *   ERROR_OUTOFMEMORY        CreateBitmap could not create the shared block
 * docs/diagnostics.md has the whole list.
 *
 * Streams (`reply`, `body`, the callbacks' `stream`) are serialize handles
 * (workerlink/serialize.h). A stream that the library passes to a callback is
 * valid only during that call.
 *
 * Ending a session from inside its own callback is allowed and deferred:
 * DestroyClientStub called from any of the stub's ClientStubCallbacks (or
 * from GetCanvasSize inside Draw), and Close called from the stub's
 * OnSessionMessage or OnResize, end the session at once (no further callback
 * runs, the table's context becomes NULL so later calls through it fail) and
 * free the stub when the outermost callback returns. Release is then called
 * after that callback has returned. Close called from inside the factory
 * declines the session: Release follows right after the factory returns, and
 * the stub drops every message until the host ends the session.
 */
#ifndef WORKERLINK_STUBS_H
#define WORKERLINK_STUBS_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <windows.h>

#include "workerlink/channel.h"
#include "workerlink/export.h"

/* --- Host side --------------------------------------------------------- */

/* What the host calls on its stub; returned by CreateClientStub, owned by the
 * stub (freed by DestroyClientStub). */
typedef struct ClientStubFuncs {
    /* One-way request. Before the handshake it is queued (false is returned,
     * with the last error ERROR_IO_PENDING) and sent, in order, once the
     * session is up; any other false is a failure. Any thread. */
    bool(WL_CALL* Send)(void* context, void* message);
    /* Synchronous request: blocks until the worker's Respond, at most `wait`
     * ms (0xFFFFFFFF: no limit), and appends the answer to `reply`. False
     * before the handshake, during another SendSync of this stub, on
     * time-out, on loss of the worker, and for a NULL `reply`. Any thread. */
    bool(WL_CALL* SendSync)(void* context, void* message, uint32_t wait, void* reply);
    /* Answers the worker's synchronous request being (or last) handled, from
     * any thread, until the session's next message arrives (then false,
     * ERROR_INVALID_STATE). A second answer to the same request is sent as
     * well (true); the requester keeps the first and drops the rest. */
    bool(WL_CALL* Respond)(void* context, void* body);
    /* The memory bitmap (a Vaskel32 bitmap) with the latest pixels; left
     * untouched before the first picture. Owned by the stub; replaced when
     * the size changes. True. */
    bool(WL_CALL* GetBitmap)(void* context, uint32_t* bitmap);
    /* Draws the pixels into `dest` of a GDI device context, cut to the size
     * that GetCanvasSize gives (a NULL GetCanvasSize gives 0 x 0: true, and
     * nothing is drawn). False without callbacks or `dest`. On the channel's
     * thread: from another, false with ERROR_INVALID_THREAD_ID. */
    bool(WL_CALL* Draw)(void* context, HDC target, const RECT* dest);
    /* Sends message 4132 with the three values. True. */
    bool(WL_CALL* SendHostValues)(void* context, int32_t a, int32_t b, int32_t c);
    /* On loss of the worker: non-zero (the default) relaunches it and calls
     * OnReconnected, zero calls OnDisconnected. True. */
    bool(WL_CALL* SetAutoReconnect)(void* context, unsigned char enabled);
    /* Closes the current shared bitmap and asks the worker for pixels of
     * that size (message 4133). True. On the channel's thread: from another,
     * nothing happens (still true) and a line is logged, once. */
    bool(WL_CALL* Resize)(void* context, int32_t width, int32_t height);
    void* context;
} ClientStubFuncs;

/* What the stub calls on the host, on the channel's thread (GetCanvasSize on
 * the thread that calls Draw). A NULL member is skipped. */
typedef struct ClientStubCallbacks {
    /* The worker was lost and the stub registered again: a new worker is
     * being launched. Requests made now are queued for it. */
    void(WL_CALL* OnReconnected)(void* context);
    /* The worker was lost and automatic reconnection is off. */
    void(WL_CALL* OnDisconnected)(void* context);
    /* New pixels are in the memory bitmap; `rect` lies inside the image. */
    void(WL_CALL* OnInvalidate)(void* context, const RECT* rect);
    /* A message of the worker application; `stream` is positioned after the
     * id and valid during the call only. */
    bool(WL_CALL* OnSessionMessage)(void* context, uint32_t messageID, void* stream);
    /* On every 4138 whose shared bitmap is open at the announced size (not
     * only when the size changes), before the pixels are copied. */
    void(WL_CALL* OnBitmapSize)(void* context, const SIZE* size);
    /* The size to draw at (preset to 0, 0), at the start of every Draw. */
    void(WL_CALL* GetCanvasSize)(void* context, SIZE* size);
    /* True for smooth scaling of the memory bitmap; asked when it is made. */
    bool(WL_CALL* GetBitmapFilter)(void* context);
    void* context;
} ClientStubCallbacks;

/* A host-side stub served by the worker of `groupID`. `callbacks` must stay
 * valid while the stub lives; with NULL the stub never registers. The three
 * strings may be NULL: the module for the worker to load ("/load"), the
 * worker executable's file name next to the host's executable, and the
 * application name ("app="); the group takes each from the first stub that
 * gives it. A worker that cannot be started, a handshake that does not
 * complete and a stub that gives up reconnecting are reported through
 * SetClientStubEvents. NULL with ERROR_INVALID_PARAMETER for a group id of
 * 16777216 or more; with callbacks, also NULL with ERROR_NOT_FOUND when no
 * host channel holds `channelID` and ERROR_INVALID_THREAD_ID off the
 * channel's thread. */
WL_EXTERN_C WL_API ClientStubFuncs* WL_CALL CreateClientStub(unsigned int channelID,
                                                             ClientStubCallbacks* callbacks,
                                                             uint32_t groupID,
                                                             const wchar_t* loadName,
                                                             const wchar_t* exeName,
                                                             const wchar_t* appName);
/* Ends the session (message 4130 to the worker) and frees the stub and its
 * table; deferred when called from inside the stub's own callback (see the
 * top of this file). A NULL table or one whose context is NULL is ignored.
 * On the channel's thread (for a stub made with callbacks): from another,
 * nothing happens, the stub stays and a line is logged, once. */
WL_EXTERN_C WL_API void WL_CALL DestroyClientStub(ClientStubFuncs* funcs);

/* What went wrong on the way to a stub's worker, reported to the host on the
 * channel's thread (as the callbacks). Registered per stub with
 * SetClientStubEvents, which copies the table; members past `size` count as
 * NULL (or 0), so a table compiled against an older header keeps working. */
typedef struct ClientStubEvents {
    /* sizeof(ClientStubEvents) as the caller was compiled. */
    uint32_t size;
    void* context;
    /* The worker process could not be started: `error` is the Win32 error of
     * CreateProcessW (ERROR_FILE_NOT_FOUND for a wrong exeName). The stub
     * stays registered without a worker; destroy it, or create another stub
     * of the group, which tries a new launch. */
    void(WL_CALL* OnLaunchFailed)(void* context, uint32_t error);
    /* The handshake did not complete within `waited` ms of the stub's
     * registration (handshakeTimeout). `stage` says how far it got: one of
     * WL_STAGE_LAUNCHING (the launch has not reported), WL_STAGE_STARTING
     * (the worker runs but never reported back: it did not call
     * InitServerByCommandLine, or uses another channel id), or
     * WL_STAGE_SESSION (the worker is up; the session was not answered).
     * Once per registration; the stub keeps waiting. */
    void(WL_CALL* OnHandshakeTimeout)(void* context, uint32_t stage, uint32_t waited);
    /* The worker was lost (it exited, crashed or was killed, or its channel
     * went away), before OnReconnected or OnDisconnected; `exitCode` as for
     * OnGaveUp. For each of the first WL_MAX_RECONNECTS losses. */
    void(WL_CALL* OnWorkerLost)(void* context, uint32_t exitCode);
    /* The stub lost its worker for the sixth time (WL_MAX_RECONNECTS losses
     * were relaunched or reported before) and gives up: nothing is
     * relaunched or reported any more. `exitCode` is the last worker's exit
     * code, or STILL_ACTIVE (259) when the host had to end it. Destroy the
     * stub; a new one starts afresh. */
    void(WL_CALL* OnGaveUp)(void* context, uint32_t losses, uint32_t exitCode);
    /* Milliseconds for OnHandshakeTimeout; 0 keeps the default, 10000. */
    uint32_t handshakeTimeout;
} ClientStubEvents;

#define WL_STAGE_LAUNCHING 1u
#define WL_STAGE_STARTING 2u
#define WL_STAGE_SESSION 3u
#define WL_MAX_RECONNECTS 5u
#define WL_DEFAULT_HANDSHAKE_TIMEOUT 10000u

/* Registers (copies) `events` for the stub; NULL removes them. Registering
 * again restarts a pending handshake time-out from now. False with
 * ERROR_INVALID_HANDLE for a NULL table or context, ERROR_INVALID_PARAMETER
 * for a size below offsetof(ClientStubEvents, OnLaunchFailed). On the
 * channel's thread: from another, false with ERROR_INVALID_THREAD_ID. */
WL_EXTERN_C WL_API bool WL_CALL SetClientStubEvents(ClientStubFuncs* funcs,
                                                    const ClientStubEvents* events);

/* Ends the session as DestroyClientStub does (the table is gone afterwards)
 * and, when it was the last session of its group, asks the group's worker to
 * quit now, rather than 5000 ms later, and waits up to `timeout` ms
 * (0xFFFFFFFF: no limit) for it to end after its own clean-up (its sessions'
 * Release, the end of its message loop). True when the worker ended, or none
 * ran. False with ERROR_INVALID_HANDLE for a NULL table or context, and
 * ERROR_INVALID_THREAD_ID off the channel's thread (for a stub made with
 * callbacks): nothing happens then. Otherwise the stub is gone and false
 * says why the worker was not waited for: ERROR_BUSY when other stubs of
 * the group keep it, its launch is still under way, or the call comes from
 * inside a callback of the channel or, for a stub without callbacks, off its
 * thread (the worker then quits at the usual time), ERROR_TIMEOUT
 * when it did not end in time (it is terminated 5000 ms after the quit, as
 * an idle worker is) or had not reported yet (terminated at once). */
WL_EXTERN_C WL_API bool WL_CALL DestroyClientStubAndWait(ClientStubFuncs* funcs, uint32_t timeout);

/* --- Worker side ------------------------------------------------------- */

/* The worker channel calls its ServerStubFactory (workerlink/channel.h) for
 * each session the host opens, on the channel's thread, with the new stub's
 * table; the factory returns the session's callbacks or NULL to decline (the
 * session then drops every message). While the factory runs the handshake is
 * not complete: Send queues, SendSync and Respond fail. */

/* What the worker calls on its stub; handed to the ServerStubFactory and
 * owned by the stub. After Close (or Release) the table is gone. */
typedef struct ServerStubFuncs {
    /* Ends the session from the worker's side; Release follows. True. */
    bool(WL_CALL* Close)(void* context);
    /* As the host's Send, SendSync and Respond. */
    bool(WL_CALL* Send)(void* context, void* message);
    bool(WL_CALL* SendSync)(void* context, void* message, uint32_t wait, void* reply);
    bool(WL_CALL* Respond)(void* context, void* body);
    /* Creates the session's shared bitmap at that size, or keeps it when it
     * has that size already. False for a width or height below 1, or when
     * 16 + width x height x 4 bytes exceed 256 MiB. */
    bool(WL_CALL* CreateBitmap)(void* context, int32_t width, int32_t height);
    /* Copies `dirty` of a Vaskel32 bitmap into the shared bitmap (clipped to
     * both) and widens its dirty rectangle; announce it with message 4138
     * (SIZE of the shared bitmap: workerlink::BitmapUpdateMessage). False
     * without a shared bitmap. */
    bool(WL_CALL* UpdateBitmap)(void* context, uint32_t bitmap, RECT dirty);
    void* context;
} ServerStubFuncs;

/* What the stub calls on the worker, on the channel's thread (Release on the
 * thread that ends the session). A NULL member is skipped. Owned by the
 * worker, which keeps it alive until Release. */
typedef struct ServerSessionCallbacks {
    /* Once, when the stub goes away (Close, the host ending the session, the
     * channel ending its sessions). */
    void(WL_CALL* Release)(void* context);
    /* A message of the host application (message 4132 included); `stream`
     * is positioned after the id and valid during the call only. */
    bool(WL_CALL* OnSessionMessage)(void* context, uint32_t messageID, void* stream);
    /* The host asked for pixels of this size (message 4133). */
    bool(WL_CALL* OnResize)(void* context, int32_t width, int32_t height);
    void* context;
} ServerSessionCallbacks;

#ifdef __cplusplus
class IPCMessage;

/* The `message` argument for a message object derived from IPCMessage:
 * the address just past its IPCMessage part; NULL for NULL. */
template <class M>
inline void* WlMessageArg(M* message) {
    IPCMessage* base = static_cast<IPCMessage*>(message);
    return base == 0 ? 0 : static_cast<void*>(reinterpret_cast<char*>(base) + sizeof(void*));
}
#endif

#endif
