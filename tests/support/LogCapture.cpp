/*
 * Records the text of debug-print exceptions through a vectored handler that runs on the thread
 * that raised them. The handler appends to one process-wide list under a lock, so every capture
 * object reads the same lines. Queries work on a copy of that list.
 */
#include "support/LogCapture.h"

namespace wltest {
namespace {

CRITICAL_SECTION& LogLock() {
    static CRITICAL_SECTION lock;
    // The comma expression ties initialization to a static, so it runs once, before the first
    // caller gets the lock.
    static const bool made = (InitializeCriticalSection(&lock), true);
    (void)made;
    return lock;
}

std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}

PVOID logHandler = nullptr;

LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    EnterCriticalSection(&LogLock());
    LogLines().push_back(text != nullptr ? text : "");
    LeaveCriticalSection(&LogLock());
    // Ends the handler search, so the raising thread resumes as if the exception had been handled.
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

LogCapture::LogCapture() {
    Clear();
    if (logHandler == nullptr) logHandler = AddVectoredExceptionHandler(1, &CatchDebugPrint);
}

LogCapture::~LogCapture() {
    if (logHandler != nullptr) RemoveVectoredExceptionHandler(logHandler);
    logHandler = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
    EnterCriticalSection(&LogLock());
    std::vector<std::string> copy = LogLines();
    LeaveCriticalSection(&LogLock());
    return copy;
}

int LogCapture::Count(const std::string& text) const {
    int count = 0;
    for (const std::string& line : Lines())
        if (line == text) ++count;
    return count;
}

// A line shorter than the prefix never matches: "ab" against "abc" compares unequal.
std::vector<std::string> LogCapture::Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

void LogCapture::Clear() {
    EnterCriticalSection(&LogLock());
    LogLines().clear();
    LeaveCriticalSection(&LogLock());
}

}  // namespace wltest
