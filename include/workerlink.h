/* workerlink: host objects in worker processes.
 *
 * workerlink/channel.h    channels, worker start-up, GetAscendingID
 * workerlink/stubs.h      the host's and the worker's session tables
 * workerlink/serialize.h  the serialize family and IPCMessage (C++)
 * workerlink/c.h          the same in C: WlWrite..., WlRead..., messages
 * workerlink/messages.h   ready classes for the library's own messages (C++)
 * workerlink/calls.h      the session tables' calls, taking IPCMessage& (C++)
 * workerlink/typed.h      typed messages: declared once, read whole (C++17)
 * workerlink/version.h    WORKERLINK_VERSION and GetWorkerlinkVersion
 * workerlink/remote.h     remote objects: WlCreateRemoteObject
 *
 * In C only the C parts are declared (everything but serialize.h's
 * overloads and IPCMessage, messages.h and calls.h).
 *
 * Errors: docs/diagnostics.md lists the last-error codes, the events of
 * ClientStubEvents and every diagnostic line.
 */
#ifndef WORKERLINK_H
#define WORKERLINK_H

#include "workerlink/c.h"
#include "workerlink/calls.h"
#include "workerlink/channel.h"
#include "workerlink/messages.h"
#include "workerlink/remote.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"
#include "workerlink/version.h"
#if defined(__cplusplus) && (__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#include "workerlink/typed.h"
#endif

#endif
