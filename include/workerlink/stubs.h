/* The session tables between the library and the applications.
 *
 * Every function takes the table's `context` as its first argument and
 * returns false at once when it is NULL. A message argument is the address
 * just past the message object's IPCMessage part (use WL_MESSAGE_ARG in C++).
 * Streams are serialize handles (workerlink/serialize.h).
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

/* What the host calls on its stub; returned by CreateClientStub. */
typedef struct ClientStubFuncs {
    bool(WL_CALL* Send)(void* context, void* message);
    bool(WL_CALL* SendSync)(void* context, void* message, uint32_t wait, void* reply);
    bool(WL_CALL* Respond)(void* context, void* body);
    bool(WL_CALL* GetBitmap)(void* context, uint32_t* bitmap);
    bool(WL_CALL* Draw)(void* context, HDC target, const RECT* dest);
    bool(WL_CALL* SendHostValues)(void* context, int32_t a, int32_t b, int32_t c);
    bool(WL_CALL* SetAutoReconnect)(void* context, unsigned char enabled);
    bool(WL_CALL* Resize)(void* context, int32_t width, int32_t height);
    void* context;
} ClientStubFuncs;

/* What the stub calls on the host, on the channel's thread. A NULL member is
 * skipped. */
typedef struct ClientStubCallbacks {
    void(WL_CALL* OnReconnected)(void* context);
    void(WL_CALL* OnDisconnected)(void* context);
    void(WL_CALL* OnInvalidate)(void* context, const RECT* rect);
    bool(WL_CALL* OnSessionMessage)(void* context, uint32_t messageID, void* stream);
    void(WL_CALL* OnBitmapSize)(void* context, const SIZE* size);
    void(WL_CALL* GetCanvasSize)(void* context, SIZE* size);
    bool(WL_CALL* GetBitmapFilter)(void* context);
    void* context;
} ClientStubCallbacks;

/* A host-side stub served by the worker of `groupID`. `callbacks` must stay
 * valid while the stub lives; with NULL the stub never registers. The three
 * strings may be NULL: the module for the worker to load ("/load"), the
 * worker executable's file name next to the host's executable, and the
 * application name ("app="). */
WL_EXTERN_C WL_API ClientStubFuncs* WL_CALL CreateClientStub(unsigned int channelID,
                                                             ClientStubCallbacks* callbacks,
                                                             uint32_t groupID,
                                                             const wchar_t* loadName,
                                                             const wchar_t* exeName,
                                                             const wchar_t* appName);
WL_EXTERN_C WL_API void WL_CALL DestroyClientStub(ClientStubFuncs* funcs);

/* --- Worker side ------------------------------------------------------- */

/* What the worker calls on its stub; handed to the ServerStubFactory. After
 * Close the table is gone. */
typedef struct ServerStubFuncs {
    bool(WL_CALL* Close)(void* context);
    bool(WL_CALL* Send)(void* context, void* message);
    bool(WL_CALL* SendSync)(void* context, void* message, uint32_t wait, void* reply);
    bool(WL_CALL* Respond)(void* context, void* body);
    bool(WL_CALL* CreateBitmap)(void* context, int32_t width, int32_t height);
    bool(WL_CALL* UpdateBitmap)(void* context, uint32_t bitmap, RECT dirty);
    void* context;
} ServerStubFuncs;

/* What the stub calls on the worker, on the channel's thread (Release on the
 * thread that ends the session). A NULL member is skipped. */
typedef struct ServerSessionCallbacks {
    void(WL_CALL* Release)(void* context);
    bool(WL_CALL* OnSessionMessage)(void* context, uint32_t messageID, void* stream);
    bool(WL_CALL* OnResize)(void* context, int32_t width, int32_t height);
    void* context;
} ServerSessionCallbacks;

#endif
