#include "common/DebugLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/Lock.h"

namespace wl {
namespace {

// Held shared while a line goes to the callback, exclusive while the callback
// is replaced, so that no call reaches a callback after it was replaced.
Lock sinkLock;
LogSink sinkCallback = nullptr;
void* sinkContext = nullptr;

}  // namespace

void DebugLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DebugLogV(format, args);
    va_end(args);
}

void DebugLogV(const char* format, va_list args) {
    char text[1024] = {};
    // At most 1023 characters: the last byte stays zero even when cut.
    _vsnprintf(text, sizeof text - 1, format, args);
    // A log line must not change what the caller's caller sees.
    const DWORD error = GetLastError();
    {
        std::shared_lock<Lock> hold(sinkLock);
        if (sinkCallback != nullptr)
            sinkCallback(sinkContext, text);
        else
            OutputDebugStringA(text);
    }
    SetLastError(error);
}

void SetDebugLogSink(LogSink callback, void* context) {
    std::lock_guard<Lock> hold(sinkLock);
    sinkCallback = callback;
    sinkContext = context;
}

}  // namespace wl
