/* Channels, the worker's start-up and the number counter.
 *
 * A channel id is cut to its low 16 bits, and the result must lie in 0..63:
 * 64 is refused, but 65536 is taken as channel 0. A channel belongs to the
 * thread that creates it: that thread must run a message loop, receives
 * every callback, and is the one that destroys the channel.
 *
 * Every false result sets the thread's last error (GetLastError), as Win32
 * calls do; the codes are given with each call. As with Win32, a true result
 * says nothing about the last error, unless the call says otherwise.
 */
#ifndef WORKERLINK_CHANNEL_H
#define WORKERLINK_CHANNEL_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <wchar.h>

#include "workerlink/export.h"

struct ServerStubFuncs;
struct ServerSessionCallbacks;
/* Called by the worker channel for each session that the host opens; returns
 * the worker's callbacks for it, or NULL to decline the session. */
typedef struct ServerSessionCallbacks*(WL_CALL* ServerStubFactory)(struct ServerStubFuncs* funcs);

/* Host: a channel named `name` in slot `channelID`. The first channel of a
 * process names the process's IPC instance `name` + "_" + the process id in
 * decimal, which must stay within WL_MAX_IPC_NAME characters: a name of up
 * to 25 characters always fits. False with ERROR_INVALID_PARAMETER for a NULL
 * name or an id outside 0..63, ERROR_ALREADY_EXISTS for a taken slot, and
 * ERROR_FILENAME_EXCED_RANGE for a name that makes the IPC name too long.
 * ERROR_OPEN_FAILED when the channel cannot be made whole, which is logged:
 * its thread gets no message-only window (no desktop), or the IPC instance,
 * the transport channel of the id or the listener thread cannot be made. A
 * channel of the same id destroyed from inside one of its own callbacks holds
 * the id's transport channel until that callback has returned, so creating
 * the new one before then also fails with ERROR_OPEN_FAILED; after it, the
 * id is free. Nothing is left behind by a failed call. */
WL_EXTERN_C WL_API bool WL_CALL CreateClientChannel(const char* name, unsigned int channelID);
/* Worker: a channel whose sessions are created through `factory`; use the
 * host channel's id. Results and last errors as for CreateClientChannel. */
WL_EXTERN_C WL_API bool WL_CALL CreateServerChannel(const char* name, unsigned int channelID,
                                                    ServerStubFactory factory);
/* Destroys the channel in the slot, of either kind. Destroying a host channel
 * terminates the workers it started at once: their own clean-up does not run
 * (DestroyClientChannelAndWait lets it). False with ERROR_NOT_FOUND for an
 * empty slot or an id outside 0..63, and ERROR_INVALID_THREAD_ID off the
 * channel's thread (nothing happens). */
WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannel(unsigned int channelID);
WL_EXTERN_C WL_API bool WL_CALL DestroyServerChannel(unsigned int channelID);
/* Host: ends the channel cleanly. Each of its workers is asked to quit
 * (message 4131: the worker ends its sessions, calling their Release, and its
 * message loop ends), then the call waits up to `timeout` ms (0xFFFFFFFF: no
 * limit) for those processes to end by themselves, and destroys the channel,
 * terminating any worker still running. The channel is gone in every case.
 * False with ERROR_NOT_FOUND for an empty slot or a worker channel, and
 * ERROR_TIMEOUT when a worker had to be terminated. On the channel's thread
 * (ERROR_INVALID_THREAD_ID otherwise), not from inside one of its callbacks
 * (ERROR_BUSY); nothing happens then. */
WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannelAndWait(unsigned int channelID,
                                                            uint32_t timeout);
/* Worker: connects the channel to the host named on the process's command
 * line (GetCommandLineW()). False with ERROR_NOT_FOUND for an empty slot and
 * ERROR_NOT_SUPPORTED for a host channel. A line that lacks the values still
 * gives true, as it always has, but logs why it cannot reach a host and sets
 * the last error to ERROR_BAD_ARGUMENTS (0 after a complete line), as
 * CreateMutex reports ERROR_ALREADY_EXISTS beside its result. */
WL_EXTERN_C WL_API bool WL_CALL InitServerByCommandLine(unsigned int channelID,
                                                        const wchar_t* commandLine);
/* Host: text placed on the command line of every worker launched afterwards.
 * False with ERROR_INVALID_PARAMETER for NULL. */
WL_EXTERN_C WL_API bool WL_CALL SetServerAppConfig(const wchar_t* text);
/* Host: command-line text of one group's workers, placed after the
 * SetServerAppConfig text (a blank between them when both are there); with
 * WL_LAUNCH_CHANNEL_ID in `flags` the line also ends in
 * " channelid=<channelID>", which the worker reads with
 * GetCommandLineChannelID. A group that sets neither keeps the line byte for
 * byte as before. NULL or "" removes the text. Applies to the group's
 * launches queued afterwards; may be called before its first stub. False
 * with ERROR_NOT_FOUND when no host channel holds `channelID`,
 * ERROR_INVALID_PARAMETER for a group id of 16777216 or more or an unknown
 * flag, ERROR_INVALID_THREAD_ID off the channel's thread. */
WL_EXTERN_C WL_API bool WL_CALL SetGroupLaunchArguments(unsigned int channelID, uint32_t groupID,
                                                        const wchar_t* text, uint32_t flags);
#define WL_LAUNCH_CHANNEL_ID 1u
/* Worker: the host channel's id from a command line that carries it
 * (" channelid=", WL_LAUNCH_CHANNEL_ID), as a value of 0..63. False with
 * ERROR_NOT_FOUND when the line has none and ERROR_INVALID_PARAMETER for a
 * NULL argument or a value that is not an id; *channelID is then left as it
 * was. */
WL_EXTERN_C WL_API bool WL_CALL GetCommandLineChannelID(const wchar_t* commandLine,
                                                        unsigned int* channelID);
/* Host: how the channel spaces the relaunches of a group whose workers keep
 * failing. A worker lost within 10 s of its report (or before it) makes the
 * next loss count on: the first relaunch is made at once, the following ones
 * after `spacing`, 2 x, 4 x and 8 x `spacing` ms (at most 8 x, however many
 * losses follow); a worker that served 10 s, or a group that went idle,
 * starts afresh. The default is WL_DEFAULT_RELAUNCH_SPACING (0, 100, 200,
 * 400, 800 ms); 0 relaunches at once every time, as before. Applies to
 * launches queued afterwards. False with ERROR_NOT_FOUND when no host
 * channel holds `channelID`. Any thread. */
WL_EXTERN_C WL_API bool WL_CALL SetRelaunchSpacing(unsigned int channelID, uint32_t spacing);
#define WL_DEFAULT_RELAUNCH_SPACING 100u
/* How the channel in the slot delivers what its peers send.
 *
 * WL_DELIVER_WINDOW_THREAD (the default): every callback runs on the
 * channel's thread, from its message loop, as described everywhere else.
 *
 * WL_DELIVER_LISTENER_THREAD: the session messages, OnSessionMessage of
 * ClientStubCallbacks and of ServerSessionCallbacks (message 4132 included,
 * synchronous requests included), run on the channel's listener thread as
 * they arrive, without a trip through the message loop; Respond, Send and
 * SendSync may be called there. Everything else stays on the channel's
 * thread, in the usual order: stub creation and destruction, the factory and
 * the handshake, 4138 with OnBitmapSize and OnInvalidate, OnResize and the
 * host's ending of a session, reconnects and the ClientStubEvents, Release,
 * timers and Draw. So the application must make its OnSessionMessage safe
 * against its other callbacks and its own code on the channel's thread.
 *   Order: what one peer process sends, to all its sessions on the
 *   channel, is handled one message at a time in the order sent, whichever
 *   thread handles each, as in the default mode: a message that arrives
 *   while an earlier one of the same peer waits for or runs on the
 *   channel's thread (the handshake, a 4138, a resize, or a message that
 *   came before the session was up) is handled there too, after it. So a
 *   peer that interleaves 4138 with its messages has some of them handled
 *   on the channel's thread; messages of different peers run side by side.
 *   A callback that blocks holds up its own channel only: the channel takes
 *   nothing meanwhile (packets for its thread and disconnect notices
 *   included), and what peers send waits in the transport's bounded queues
 *   (see TrelmIPC.h), then holds its senders back; other channels and the
 *   channel's thread go on. At most about 8 MiB of packets wait for the
 *   channel's thread; beyond that the listener waits for it to take half.
 *   Ending a session: DestroyClientStub stays on the channel's thread (from
 *   the listener it does nothing and logs a line once, as from any other
 *   thread). Close may be called on the listener; a session ended while its
 *   OnSessionMessage runs there is freed after that call returns, on the
 *   channel's thread, where Release then runs. Destroying the channel waits
 *   for a callback that runs on the listener to return.
 *
 * Call it on the channel's thread right after creating the channel, before
 * its first stub, SetGroupLaunchArguments or InitServerByCommandLine; the
 * mode is chosen once. True when the channel has that mode (again). False
 * with ERROR_NOT_FOUND for an empty slot or an id outside 0..63,
 * ERROR_INVALID_THREAD_ID off the channel's thread, ERROR_INVALID_PARAMETER
 * for another mode, and ERROR_INVALID_STATE once the channel has a group, a
 * session or the other mode. */
WL_EXTERN_C WL_API bool WL_CALL SetChannelDelivery(unsigned int channelID, uint32_t mode);
#define WL_DELIVER_WINDOW_THREAD 0u
#define WL_DELIVER_LISTENER_THREAD 1u

/* 0, 1, 2, ... for the life of the process. */
WL_EXTERN_C WL_API int32_t WL_CALL GetAscendingID(void);

/* Longest IPC name of a process (see CreateClientChannel). */
#define WL_MAX_IPC_NAME 35

/* Receives each diagnostic line (docs/diagnostics.md), without a line end,
 * on the thread that writes it: usually a channel's thread, but launches and
 * the applications' own calls on other threads log too. It must not call
 * into workerlink. */
typedef void(WL_CALL* WlLogCallback)(void* context, const char* line);
/* Routes the library's diagnostic lines, process-wide, to `callback` instead
 * of OutputDebugStringA; NULL routes them back. When it returns, no call of
 * the previous callback is running. True. */
WL_EXTERN_C WL_API bool WL_CALL SetDebugLogCallback(WlLogCallback callback, void* context);

#endif
