// The process-wide list of launches in flight, so that no worker outlives a
// host channel that is destroyed while its launch is still running or its
// 1283 is still waiting in the window's queue.
//
// Every entry is one launch of one channel: queued (the work item runs), then
// either reported (1283 posted with the handle, not yet taken by the channel)
// or gone. The work item posts its outcome under the registry's lock, so a
// channel that abandons its launches sees each one either before the post
// (the work item then ends the process itself) or after it (the channel ends
// it). Thread-safe; never waits for anything but its own short lock.
#pragma once

#include <windows.h>

#include <cstdint>

namespace wl {

class LaunchRegistry {
public:
    // A new entry for a launch that `owner` is about to queue; its ticket.
    static uint32_t Register(const void* owner);
    // The launch was never queued: drops the entry.
    static void Cancel(uint32_t ticket);

    // Work item, before it creates the process: true while the launch is
    // still wanted; false, dropping the entry, once its channel has abandoned
    // it (or for an unknown ticket). A launch that waited in the pool while
    // its channel went then makes no worker at all.
    static bool Begin(uint32_t ticket);
    // Work item: posts 1283 (groupID, process) to `window` unless the entry
    // was abandoned or the post fails; in both of those cases the entry is
    // dropped and false returned, and the caller still owns the process.
    static bool PostCreated(uint32_t ticket, HWND window, uint32_t groupID, HANDLE process);
    // Work item: posts 1284 (groupID, the Win32 error of the launch) unless
    // the entry was abandoned, and drops the entry.
    static void PostFailed(uint32_t ticket, HWND window, uint32_t groupID, DWORD error);

    // The channel has taken the process reported by 1283.
    static void Claim(const void* owner, HANDLE process);
    // The channel goes: launches still running are marked so that their work
    // item ends the process; processes already reported but not yet taken
    // are terminated and closed here.
    static void Abandon(const void* owner);

    // Entries of `owner` (for tests).
    static size_t Count(const void* owner);
};

}  // namespace wl
