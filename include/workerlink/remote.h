/* Remote objects: an automation object created in a surrogate worker process
 * (wl_surrogate.exe, of either width) and driven from the host through a
 * proxy IDispatch. C and C++; COM ABI only.
 *
 *   IDispatch* dict = NULL;
 *   WlRemoteOptions options = {sizeof options, 32, 0, 0};   // a 32-bit object
 *   HRESULT hr = WlCreateRemoteObject(L"Scripting.Dictionary", &options, &dict);
 *   ... GetIDsOfNames / Invoke as in-process ...
 *   dict->lpVtbl->Release(dict);            // C; dict->Release() in C++
 *
 * The calls may come from any thread, in any apartment or none: the library
 * runs its host channel on a thread of its own, in channel slot 63 unless
 * WlSetRemoteChannel moves it. docs/guide.md, "Remote objects", has the whole
 * story; docs/diagnostics.md the results and log lines.
 */
#ifndef WORKERLINK_REMOTE_H
#define WORKERLINK_REMOTE_H

#include <stdint.h>
#include <windows.h>
#include <oaidl.h>

#include "workerlink/export.h"

typedef struct WlRemoteOptions {
    uint32_t size;       /* sizeof(WlRemoteOptions) */
    uint32_t bits;       /* 0: the caller's width; 32 or 64 */
    uint32_t group;      /* 0: a surrogate process of its own; objects given the same non-zero group share one */
    uint32_t timeoutMs;  /* for the creation and for each call; 0: 30000 */
} WlRemoteOptions;

/* Creates the object (a ProgID such as L"Scripting.Dictionary", or a CLSID in braces) in a
   surrogate worker process and returns a proxy. options may be NULL (all defaults).

   S_OK with *object set; otherwise *object is NULL and the result says why:
   E_POINTER (object NULL), E_INVALIDARG (no name, a name over 255
   characters, a size below sizeof(WlRemoteOptions), bits not 0, 32 or 64),
   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (no surrogate where it belongs;
   the log line names the path), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
   (the remote channel's slot is taken), CO_E_SERVER_EXEC_FAILURE (the
   surrogate could not be started or did not answer in time),
   RPC_E_DISCONNECTED (the surrogate was lost), or what CLSIDFromProgID and
   CoCreateInstance gave in the surrogate (REGDB_E_CLASSNOTREG, ...). */
WL_EXTERN_C WL_API HRESULT WL_CALL WlCreateRemoteObject(const wchar_t* progIdOrClsid,
                                                        const WlRemoteOptions* options,
                                                        IDispatch** object);

/* Moves the remote layer's host channel to slot `channelID` (0..63) for the
   surrogates started from now on; a host that uses slot 63 itself calls it
   before its first remote object. S_OK; E_INVALIDARG for an id over 63;
   HRESULT_FROM_WIN32(ERROR_BUSY) while remote objects are alive. */
WL_EXTERN_C WL_API HRESULT WL_CALL WlSetRemoteChannel(unsigned int channelID);

#endif
