/* workerlink: host objects in worker processes.
 *
 * workerlink/channel.h    channels, worker start-up, GetAscendingID
 * workerlink/stubs.h      the host's and the worker's session tables
 * workerlink/serialize.h  the serialize family and IPCMessage (C++)
 * workerlink/version.h    WORKERLINK_VERSION and GetWorkerlinkVersion
 */
#ifndef WORKERLINK_H
#define WORKERLINK_H

#include "workerlink/channel.h"
#include "workerlink/stubs.h"
#include "workerlink/serialize.h"
#include "workerlink/version.h"

#endif
