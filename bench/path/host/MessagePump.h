// The host's message loop. The library's host channel delivers every
// callback through the window of the thread that created it, so the
// benchmark runs this loop whenever it waits for the worker.
#pragma once

#include <windows.h>

#include <functional>

namespace pathbench {

// Dispatches messages of the calling thread until `done` holds or
// `timeoutMs` has passed (give or take 200 ms); true if `done` holds. Waits
// in GetMessageW, as an application's own loop does.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// Dispatches messages of the calling thread for `ms` milliseconds.
void PumpFor(DWORD ms);

// Waits for all `handles` (threads) while dispatching messages; false on
// time-out.
bool WaitAllPumping(const HANDLE* handles, DWORD count, DWORD timeoutMs);

}  // namespace pathbench
