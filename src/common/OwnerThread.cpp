/*
 * Ends the process on a broken thread rule, logging first because the break may not return.
 */
#include "common/OwnerThread.h"

#include <cstdlib>

#include "common/DebugLog.h"

namespace wl {

void ReportWrongThread(const char* file, int line, const char* rule) {
    DebugLog("%s:%d: %s (called on thread %lu)\n", file, line, rule,
             static_cast<unsigned long>(GetCurrentThreadId()));
    DebugBreak();
    std::abort();
}

}  // namespace wl
