/* The version of the interface these headers describe, and of the DLL.
 *
 * These three numbers are the project's only record of its version: the build
 * reads them from here, and stamps them into each DLL's version resource and
 * into GetWorkerlinkVersion().
 */
#ifndef WORKERLINK_VERSION_H
#define WORKERLINK_VERSION_H

#define WORKERLINK_VERSION_MAJOR 0
#define WORKERLINK_VERSION_MINOR 1
#define WORKERLINK_VERSION_PATCH 0

/* One number, 0x00MMmmpp, that grows with each release: compare it with
 * WORKERLINK_MAKE_VERSION(major, minor, patch). */
#define WORKERLINK_MAKE_VERSION(major, minor, patch) \
    (((major) << 16) | ((minor) << 8) | (patch))
#define WORKERLINK_VERSION \
    WORKERLINK_MAKE_VERSION(WORKERLINK_VERSION_MAJOR, WORKERLINK_VERSION_MINOR, \
                            WORKERLINK_VERSION_PATCH)

#define WORKERLINK_STRINGIZE_(x) #x
#define WORKERLINK_STRINGIZE(x) WORKERLINK_STRINGIZE_(x)
/* "major.minor.patch" */
#define WORKERLINK_VERSION_STRING                                      \
    WORKERLINK_STRINGIZE(WORKERLINK_VERSION_MAJOR) "."                 \
    WORKERLINK_STRINGIZE(WORKERLINK_VERSION_MINOR) "."                 \
    WORKERLINK_STRINGIZE(WORKERLINK_VERSION_PATCH)

#ifndef RC_INVOKED
#include <stdint.h>

#include "workerlink/export.h"

/* The version of the workerlink.dll that is loaded, as WORKERLINK_VERSION
 * (which is the headers' own): an application built against one release and
 * started with another can tell. */
WL_EXTERN_C WL_API uint32_t WL_CALL GetWorkerlinkVersion(void);
#endif

#endif
