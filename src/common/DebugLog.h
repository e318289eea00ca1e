// Diagnostic lines to the debugger output (OutputDebugStringA).
#pragma once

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
void DebugLog(const char* format, ...) WL_PRINTF_FORMAT(1, 2);

}  // namespace wl
