// Diagnostic lines to the debugger output (OutputDebugStringA), or to the
// application's log callback when it has registered one.
#pragma once

#include "workerlink/channel.h"

namespace wl {

// printf-style; the text is cut to 1023 characters and no line end is added.
void DebugLog(const char* format, ...);

// Routes the lines to `callback` (with `context`) instead of the debugger
// output; null restores the debugger output. Waits for calls of the previous
// callback still running on other threads, so it must not be called from
// inside the callback.
void SetDebugLogSink(WlLogCallback callback, void* context);

}  // namespace wl
