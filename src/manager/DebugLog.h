// Diagnostic lines to the debugger output (OutputDebugStringA).
#pragma once

namespace wl {

// printf-style; the text is cut to 1023 characters and no line end is added.
void DebugLog(const char* format, ...);

}  // namespace wl
