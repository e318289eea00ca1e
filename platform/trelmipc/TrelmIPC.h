/* TrelmIPC.dll: cross-process channels, shared packets and named shared memory.
 *
 * Every process has one IPC instance, named by IPCStartup. A process opens
 * channels by a small numeric id; a send from channel N reaches channel N of
 * the process whose IPC name is given as the peer. All calls are cdecl;
 * handles are opaque 32-bit values and 0 means none. Thread-safe unless a call
 * says otherwise.
 */
#ifndef TRELMIPC_H
#define TRELMIPC_H

#include <stddef.h>
#include <stdint.h>

#if defined(TRELMIPC_BUILDING)
#  define TRELMIPC_API __declspec(dllexport)
#else
#  define TRELMIPC_API __declspec(dllimport)
#endif
#define TRELMIPC_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TrelmChannel;  /* channel handle; 0 = none */
typedef uint32_t TrelmMemory;   /* shared-memory handle; 0 = none */

/* Longest IPC name, terminator included: names are returned into buffers of
 * this size (ChannelGetDisconnect). */
#define TRELM_NAME_BUFFER 36

/* Values of ChannelWaitForEvent. */
#define TRELM_EVENT_PACKETS    0
#define TRELM_EVENT_DISCONNECT 1
#define TRELM_EVENT_TIMEOUT    2

/* requestKind of a received packet. */
#define TRELM_REQUEST_ONEWAY 0
#define TRELM_REQUEST_SYNC   1

/* No time-out for ChannelSendRequestSync. */
#define TRELM_WAIT_INFINITE 0xFFFFFFFFu

/* Largest packet that a send accepts. */
#define TRELM_MAX_PACKET (16u * 1024u * 1024u)

/* A received packet (or the response to a synchronous request). Owned by the
 * caller until DestroySharePacket. The first 68 bytes are the library's. */
typedef struct SharePacket {
    unsigned char internal[68];
    int32_t requestKind;   /* offset 68: TRELM_REQUEST_SYNC awaits a response */
    int32_t serial;        /* offset 72: pass back to ChannelSendResponse */
    int32_t dataSize;      /* offset 76 */
    void* data;            /* offset 80: dataSize bytes, as they were sent */
} SharePacket;

/* --- The process's IPC instance ------------------------------------------ */

/* Non-zero once IPCStartup has succeeded in this process. */
TRELMIPC_API int TRELMIPC_CALL IPCIsActive(void);
/* Names this process's instance. Fails for an empty name, a name of
 * TRELM_NAME_BUFFER characters or more, a name that another live process
 * holds, and a second start-up. */
TRELMIPC_API int TRELMIPC_CALL IPCStartup(const char* name);
/* The instance's name; "" before start-up. Valid for the life of the process. */
TRELMIPC_API const char* TRELMIPC_CALL IPCGetName(void);
/* Releases the instance once no channel is open; open channels stay usable. */
TRELMIPC_API int TRELMIPC_CALL IPCTryCleanup(void);

/* --- Channels ------------------------------------------------------------- */

/* Opens channel `id` of this process (needs a started instance). 0 on failure,
 * also when the id is already open. */
TRELMIPC_API TrelmChannel TRELMIPC_CALL ChannelCreate(uint32_t id);
/* Closes the channel; peers that talked to it get a disconnect notice. A wait
 * in progress on it returns promptly. */
TRELMIPC_API int TRELMIPC_CALL ChannelDestroy(TrelmChannel channel);

/* Waits up to `timeoutMs` for something new on the channel. Edge-triggered:
 * TRELM_EVENT_PACKETS once per batch of newly arrived packets,
 * TRELM_EVENT_DISCONNECT once per new disconnect notice, anything else on
 * time-out. Returns within the time-out also for 0 or a destroyed handle. */
TRELMIPC_API int TRELMIPC_CALL ChannelWaitForEvent(TrelmChannel channel, uint32_t timeoutMs);
/* The next received packet, or NULL when none is waiting. */
TRELMIPC_API SharePacket* TRELMIPC_CALL ChannelGetRecvPacket(TrelmChannel channel);
/* Takes the oldest disconnect notice: writes the IPC name of the process that
 * went away into `name` (TRELM_NAME_BUFFER bytes), "" if none. Non-zero if a
 * notice was taken. */
TRELMIPC_API int TRELMIPC_CALL ChannelGetDisconnect(TrelmChannel channel, char* name);
/* Frees a packet; NULL is ignored. */
TRELMIPC_API void TRELMIPC_CALL DestroySharePacket(SharePacket* packet);

/* One-way send to channel `id` of process `peer`. Non-zero when delivered into
 * the peer's queue. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequest(TrelmChannel channel, const char* peer,
                                                  const void* data, uint32_t size);
/* Synchronous request: blocks until the peer answers with ChannelSendResponse,
 * for at most `waitMs` milliseconds (TRELM_WAIT_INFINITE: no limit). > 0 with
 * the response in *response (free it with DestroySharePacket), 0 on time-out,
 * < 0 on error, including a peer that goes away while the call waits. The
 * response never shows up in ChannelGetRecvPacket; a late one is dropped. The
 * two reserved values must be 0. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequestSync(TrelmChannel channel, const char* peer,
                                                      const void* data, uint32_t size,
                                                      SharePacket** response, uint32_t waitMs,
                                                      uint32_t reserved1, uint32_t reserved2);
/* Answers the synchronous request with `serial` received from `peer`. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendResponse(TrelmChannel channel, const char* peer,
                                                   const void* data, uint32_t size,
                                                   int32_t serial);

/* --- Named shared memory -------------------------------------------------- */

/* Creates the named block, or attaches to an existing one of the same size;
 * 0 if it exists with another size, or on failure. */
TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryCreate(const char* name, uint32_t size);
/* Attaches to an existing block; 0 if there is none. */
TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryOpen(const char* name);
/* First byte of the block in this process; NULL for a bad handle. */
TRELMIPC_API void* TRELMIPC_CALL ShareMemoryGetData(TrelmMemory memory);
/* The size given at creation, the same on every side; 0 for a bad handle. */
TRELMIPC_API uint32_t TRELMIPC_CALL ShareMemoryGetSize(TrelmMemory memory);
/* Releases this side's view and the handle. */
TRELMIPC_API int TRELMIPC_CALL ShareMemoryDisconnect(TrelmMemory memory);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(void*) != 4 || sizeof(SharePacket) == 84, "SharePacket layout");
static_assert(offsetof(SharePacket, requestKind) == 68, "SharePacket layout");
static_assert(offsetof(SharePacket, serial) == 72, "SharePacket layout");
static_assert(offsetof(SharePacket, dataSize) == 76, "SharePacket layout");
static_assert(offsetof(SharePacket, data) == 80, "SharePacket layout");
#endif

#endif /* TRELMIPC_H */
