// Markers for the wineserver trace pass: OutputDebugStringA lines that show
// up in a WINEDEBUG=+debugstr,+server log between the server's request
// lines, so the requests of one measured stretch can be counted.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

namespace bench {

// Process ids in hex, as the server's trace prints them.
inline void TraceMark(bool begin, const char* name, uint32_t iterations, DWORD peerPid) {
    char text[160];
    snprintf(text, sizeof text, "PATHBENCH-%s %s %u host=%04lx peer=%04lx", begin ? "BEGIN" : "END", name,
             iterations, static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(peerPid));
    OutputDebugStringA(text);
}

}  // namespace bench
