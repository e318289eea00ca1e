// A worker's own diagnostic lines: with WL_HOSTILE_WORKER_LOGS naming a
// folder (inherited from the test), each worker appends to worker_<pid>.log
// there, one line per call with the tick count first. What a worker that
// never connected saw, which the host's log cannot say.
#pragma once

namespace hostile {

// printf-style; nothing without the variable.
void WorkerLog(const char* format, ...);
// Also routes the library's lines (SetDebugLogCallback) to the same file.
void RouteLibraryLog();

}  // namespace hostile
