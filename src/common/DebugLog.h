// Diagnostic lines to the debugger output (OutputDebugStringA), or to the
// application's log callback when it has registered one.
#pragma once

#include <cstdarg>

// The compiler checks the arguments against the format: the text is formatted
// by the C runtime's _vsnprintf, hence ms_printf under MinGW.
#if defined(__MINGW32__)
#define WL_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(ms_printf, formatIndex, firstArg)))
#elif defined(__GNUC__)
#define WL_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define WL_PRINTF_FORMAT(formatIndex, firstArg)
#endif

namespace wl {

// printf-style; the text is cut to 1023 characters and no line end is added.
// The caller's last error is kept.
void DebugLog(const char* format, ...) WL_PRINTF_FORMAT(1, 2);
void DebugLogV(const char* format, va_list args) WL_PRINTF_FORMAT(1, 0);

// Where the lines go instead of the debugger output (WlLogCallback).
typedef void(__cdecl* LogSink)(void* context, const char* line);
// Routes the lines to `sink` (with `context`); null restores the debugger
// output. Waits for calls of the previous sink still running on other
// threads, so it must not be called from inside the sink.
void SetDebugLogSink(LogSink sink, void* context);

}  // namespace wl
