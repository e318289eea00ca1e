/* TrelmIPC.dll: cross-process channels, shared packets and named shared memory.
 *
 * Every process has one IPC instance, named by IPCStartup. A process opens
 * channels by a small numeric id; a send from channel N reaches channel N of
 * the process whose IPC name is given as the peer. All calls are cdecl;
 * handles are opaque 32-bit values, 0 means none, and a handle value is not
 * used again within the process. Thread-safe unless a call says otherwise.
 *
 * How it works. Packets travel through shared-memory rings, one per sending
 * channel and receiving channel, created by the receiver; a send copies the
 * bytes into the ring and a receive copies them out into the packet it
 * returns. A waiting side polls shared memory briefly and then sleeps in the
 * kernel; a writer signals the reader only when the reader is asleep.
 * Each link is also watched through a named pipe whose end tells either side
 * that the other process has ended (exit, crash, TerminateProcess) or has
 * destroyed its channel.
 *
 * Peers. Everything a peer writes into shared memory is read once, checked
 * and copied; a malformed record is dropped, and a ring that cannot be
 * followed any more ends the link as a disconnect. A process may only send
 * under the IPC name that it holds: the receiver checks the name against the
 * sender's process. No send waits on a peer for more than TRELM_SEND_WAIT_MS
 * (but a synchronous request for its answer): see Back-pressure.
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

/* Back-pressure. A receiver holds at most about TRELM_RECV_QUEUE_BYTES of
 * packets that it has not yet taken, and about TRELM_PEER_QUEUE_BYTES from
 * one sending process tree (a process and those it starts, directly or not,
 * count as one when the receiver started the first), counted in the heap
 * bytes the packets take, packets in progress included (plus what fits in
 * the ring of each link; a tree has at most 4 links to a channel). A tree
 * that holds nothing else at the receiver may always send one packet.
 * Beyond that a sender waits for the receiver to take packets. A ring found
 * full starts a stall, which lasts until the reader has taken a ring's
 * worth of bytes (1 MiB); the sends of one stall wait for the reader
 * TRELM_SEND_WAIT_MS in all, however it progresses meanwhile, so a reader
 * that keeps taking a ring's worth is waited for and one that crawls is
 * not. A send whose wait is spent copies what is left of its packet into
 * the link's outgoing queue and succeeds; the library writes the queue into
 * the ring in order as the reader makes room, and each later send to that
 * peer goes behind it, so packets keep their order. A queue holds at most
 * TRELM_SEND_QUEUE_BYTES, and all of a process's queues together
 * TRELM_SEND_QUEUE_TOTAL_BYTES, counted in the heap bytes they take. A
 * packet that does not fit fails once the stall's wait is spent. A send
 * that fails has not sent its packet, and a packet cut short is dropped by
 * the receiver. Queued packets of a peer that goes away are
 * dropped with its link. TRELM_SEND_STALL_MS is no longer a wait of any
 * send; it stays defined for callers that name it. */
#define TRELM_RECV_QUEUE_BYTES (64u * 1024u * 1024u)
#define TRELM_PEER_QUEUE_BYTES (16u * 1024u * 1024u)
#define TRELM_SEND_STALL_MS 2000u
#define TRELM_SEND_WAIT_MS 20u
#define TRELM_SEND_QUEUE_BYTES (16u * 1024u * 1024u)
#define TRELM_SEND_QUEUE_TOTAL_BYTES (64u * 1024u * 1024u)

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

/* Non-zero once IPCStartup has succeeded in this process (and until a
 * successful IPCTryCleanup). */
TRELMIPC_API int TRELMIPC_CALL IPCIsActive(void);
/* Names this process's instance. Fails for an empty name, a name of
 * TRELM_NAME_BUFFER characters or more, a name that another live process
 * holds, and a second start-up. Names compare exactly (case included); a
 * name is free again once the process that held it has ended. */
TRELMIPC_API int TRELMIPC_CALL IPCStartup(const char* name);
/* The instance's name; "" before start-up. Valid for the life of the process. */
TRELMIPC_API const char* TRELMIPC_CALL IPCGetName(void);
/* Releases the instance once no channel is open, so that the name is free and
 * IPCStartup may be called again; with channels open it does nothing and
 * they stay usable. Non-zero if it released the instance. */
TRELMIPC_API int TRELMIPC_CALL IPCTryCleanup(void);

/* --- Channels ------------------------------------------------------------- */

/* Opens channel `id` of this process (needs a started instance). 0 on failure,
 * also when the id is already open. */
TRELMIPC_API TrelmChannel TRELMIPC_CALL ChannelCreate(uint32_t id);
/* Closes the channel; peers that talked to it get a disconnect notice. A wait
 * or a synchronous request in progress on it returns promptly (the request
 * with < 0), and packets not yet taken are freed. */
TRELMIPC_API int TRELMIPC_CALL ChannelDestroy(TrelmChannel channel);

/* Waits up to `timeoutMs` (TRELM_WAIT_INFINITE: no limit) for something new on
 * the channel. Edge-triggered: TRELM_EVENT_PACKETS once per batch of newly
 * arrived packets (not for packets already taken), TRELM_EVENT_DISCONNECT
 * once per new disconnect notice, TRELM_EVENT_TIMEOUT on time-out and when
 * the channel is destroyed meanwhile. For 0 or a destroyed handle it returns
 * TRELM_EVENT_TIMEOUT after at most 20 ms. Meant for one thread at a time per
 * channel (the listener). Packets that a peer wrote before it went away are
 * reported before its disconnect, as far as the receive limits take them. */
TRELMIPC_API int TRELMIPC_CALL ChannelWaitForEvent(TrelmChannel channel, uint32_t timeoutMs);
/* The next received packet, oldest first per sender, or NULL when none is
 * waiting. Never a response to a synchronous request. Senders are served in
 * turn, by process tree (see Back-pressure): a packet of a tree that had
 * none waiting comes after at most one packet of each other tree that has
 * some, however many those have queued. */
TRELMIPC_API SharePacket* TRELMIPC_CALL ChannelGetRecvPacket(TrelmChannel channel);
/* Takes the oldest disconnect notice: writes the IPC name of the process that
 * went away into `name` (TRELM_NAME_BUFFER bytes), "" if none. Non-zero if a
 * notice was taken. A channel gets one notice when a peer that it has sent
 * to or received from ends (exit, crash, TerminateProcess) or destroys its
 * channel, within milliseconds; a peer that creates its channel again and
 * talks again is a new peer and may be reported again. */
TRELMIPC_API int TRELMIPC_CALL ChannelGetDisconnect(TrelmChannel channel, char* name);
/* Frees a packet; NULL is ignored. */
TRELMIPC_API void TRELMIPC_CALL DestroySharePacket(SharePacket* packet);
/* Who sent a received packet (or response): the IPC name that the receiver
 * checked against the sending process, and that process's id. The name lives
 * as long as the packet. "" and 0 for NULL and for a packet that the library
 * did not receive. */
TRELMIPC_API const char* TRELMIPC_CALL SharePacketGetSender(const SharePacket* packet);
TRELMIPC_API uint32_t TRELMIPC_CALL SharePacketGetSenderProcessId(const SharePacket* packet);

/* One-way send to channel `id` of process `peer`. Non-zero when delivered into
 * the peer's queue, or queued to be. Fails at once for a peer that does not
 * exist, a bad name, NULL data with a size, and a size above
 * TRELM_MAX_PACKET. A packet that the peer's ring cannot take within
 * TRELM_SEND_WAIT_MS is queued (and counts as sent); one that the queue
 * cannot take fails (see Back-pressure). The first send to a peer sets up
 * the link (a few milliseconds), in the background. To a peer that descends
 * from this process (one it started, or one started by those, directly or
 * not) the set-up takes 2 s at most, and the send waits for it
 * TRELM_SEND_WAIT_MS at most (a packet too large for the queue: to its
 * end), then packets queue until it is up. To any other peer the set-up
 * goes on for up to 15 s (other processes' connections may keep the peer's
 * pipe busy for a while), and the send waits for it 2 s at most (a packet
 * too large for the queue: to its end), then queues. A set-up that fails
 * (the peer never answers in its time) drops what was queued, fails the
 * synchronous requests waiting on it, and is remembered for a second: sends
 * to that peer fail at once meanwhile, unless another process holds its name
 * by then. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequest(TrelmChannel channel, const char* peer,
                                                  const void* data, uint32_t size);
/* Synchronous request: blocks until the peer answers with ChannelSendResponse,
 * for at most `waitMs` milliseconds (TRELM_WAIT_INFINITE: no limit), the
 * send included. > 0 with the response in *response (free it with
 * DestroySharePacket), 0 on time-out, < 0 on error, including a peer that
 * goes away or destroys its channel while the call waits (reported at once,
 * not at the time-out). The response never shows up in ChannelGetRecvPacket;
 * a late one is dropped. Several threads may each have one request in
 * flight on a channel. The two reserved values must be 0. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequestSync(TrelmChannel channel, const char* peer,
                                                      const void* data, uint32_t size,
                                                      SharePacket** response, uint32_t waitMs,
                                                      uint32_t reserved1, uint32_t reserved2);
/* Answers the synchronous request with `serial` received from `peer`; sends
 * as ChannelSendRequest does. A response that nobody waits for any more is
 * dropped by the receiver. */
TRELMIPC_API int TRELMIPC_CALL ChannelSendResponse(TrelmChannel channel, const char* peer,
                                                   const void* data, uint32_t size,
                                                   int32_t serial);

/* --- Named shared memory -------------------------------------------------- */

/* Creates the named block, or attaches to an existing one of the same size;
 * 0 if it exists with another size, or on failure. Needs no IPC instance.
 * Names have 1 to 200 characters and no '\'; a size of 0 fails. The block
 * lives while any side has it attached. */
TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryCreate(const char* name, uint32_t size);
/* Attaches to an existing block; 0 if there is none. The size is taken from
 * the block once, when it is opened, and checked against its mapping. */
TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryOpen(const char* name);
/* First byte of the block in this process; NULL for a bad handle. */
TRELMIPC_API void* TRELMIPC_CALL ShareMemoryGetData(TrelmMemory memory);
/* The size given at creation, the same on every side; 0 for a bad handle. */
TRELMIPC_API uint32_t TRELMIPC_CALL ShareMemoryGetSize(TrelmMemory memory);
/* Releases this side's view and the handle. */
TRELMIPC_API int TRELMIPC_CALL ShareMemoryDisconnect(TrelmMemory memory);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(SharePacket) == (sizeof(void*) == 4 ? 84 : 88), "SharePacket layout");
static_assert(offsetof(SharePacket, requestKind) == 68, "SharePacket layout");
static_assert(offsetof(SharePacket, serial) == 72, "SharePacket layout");
static_assert(offsetof(SharePacket, dataSize) == 76, "SharePacket layout");
static_assert(offsetof(SharePacket, data) == 80, "SharePacket layout");
#endif

#endif /* TRELMIPC_H */
