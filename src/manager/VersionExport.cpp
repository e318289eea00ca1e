// The version of this DLL: the one of the headers it was built from.
#include "workerlink/version.h"

WL_EXTERN_C WL_API uint32_t WL_CALL GetWorkerlinkVersion(void) {
    return WORKERLINK_VERSION;
}
