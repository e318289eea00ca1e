#include "common/DebugLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace wl {

void DebugLog(const char* format, ...) {
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    // At most 1023 characters: the last byte stays zero even when cut.
    _vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

}  // namespace wl
