/* workerlink: host objects in worker processes.
 *
 * workerlink/channel.h    channels, worker start-up, GetAscendingID
 * workerlink/stubs.h      the host's and the worker's session tables
 * workerlink/serialize.h  the serialize family and IPCMessage (C++)
 * workerlink/messages.h   ready classes for the library's own messages (C++)
 * workerlink/calls.h      the session tables' calls, taking IPCMessage& (C++)
 * workerlink/version.h    WORKERLINK_VERSION and GetWorkerlinkVersion
 * workerlink/remote.h     remote objects: WlCreateRemoteObject
 *
 * Errors: docs/diagnostics.md lists the last-error codes, the events of
 * ClientStubEvents and every diagnostic line.
 */
#ifndef WORKERLINK_H
#define WORKERLINK_H

#include "workerlink/calls.h"
#include "workerlink/channel.h"
#include "workerlink/messages.h"
#include "workerlink/remote.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"
#include "workerlink/version.h"

#endif
