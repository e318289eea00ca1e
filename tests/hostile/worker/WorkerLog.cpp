#include "WorkerLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <workerlink.h>

namespace hostile {
namespace {

FILE* OpenFile() {
    static FILE* file = nullptr;
    static bool tried = false;
    if (tried) return file;
    tried = true;
    char folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("WL_HOSTILE_WORKER_LOGS", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    const std::string path =
        std::string(folder) + "\\worker_" + std::to_string(GetCurrentProcessId()) + ".log";
    file = std::fopen(path.c_str(), "a");
    return file;
}

void WL_CALL LibraryLine(void*, const char* line) {
    WorkerLog("%s", line != nullptr ? line : "");
}

}  // namespace

void WorkerLog(const char* format, ...) {
    FILE* file = OpenFile();
    if (file == nullptr) return;
    char text[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(file, "%lu %s\n", static_cast<unsigned long>(GetTickCount()), text);
    std::fflush(file);
}

void RouteLibraryLog() {
    if (OpenFile() != nullptr) SetDebugLogCallback(&LibraryLine, nullptr);
}

}  // namespace hostile
