/* Channels, the worker's start-up and the number counter.
 *
 * Channel ids run from 0 to 63 (a larger value is cut to its low 16 bits, and
 * an id of 64 or more is refused). A channel belongs to the thread that
 * creates it: that thread must run a message loop, receives every callback,
 * and is the one that destroys the channel.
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

/* Host: a channel named `name` in slot `channelID`. False for a NULL name or a
 * bad or taken id. */
WL_EXTERN_C WL_API bool WL_CALL CreateClientChannel(const char* name, unsigned int channelID);
/* Worker: a channel whose sessions are created through `factory`. */
WL_EXTERN_C WL_API bool WL_CALL CreateServerChannel(const char* name, unsigned int channelID,
                                                    ServerStubFactory factory);
/* Destroys the channel in the slot, of either kind. Destroying a host channel
 * terminates the workers it started. */
WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannel(unsigned int channelID);
WL_EXTERN_C WL_API bool WL_CALL DestroyServerChannel(unsigned int channelID);
/* Worker: connects the channel to the host named on the process's command
 * line (GetCommandLineW()). False for an empty slot or one that holds a host
 * channel; a line that lacks the values still gives true. */
WL_EXTERN_C WL_API bool WL_CALL InitServerByCommandLine(unsigned int channelID,
                                                        const wchar_t* commandLine);
/* Host: text placed on the command line of every worker launched afterwards. */
WL_EXTERN_C WL_API bool WL_CALL SetServerAppConfig(const wchar_t* text);
/* 0, 1, 2, ... for the life of the process. */
WL_EXTERN_C WL_API int32_t WL_CALL GetAscendingID(void);

#endif
