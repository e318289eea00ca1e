/*
 * Builds names from an atomic per-process counter and the process id: prefix "ch" in process 1234
 * first gives "ch1_1234".
 */
#include "support/UniqueName.h"

#include <windows.h>

#include <cstdio>

namespace wltest {

std::string UniqueName(const char* prefix) {
    static LONG counter = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%s%ld_%lu", prefix, InterlockedIncrement(&counter),
                  static_cast<unsigned long>(GetCurrentProcessId()));
    return text;
}

}  // namespace wltest
