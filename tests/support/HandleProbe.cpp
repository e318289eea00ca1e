/*
 * Probes each multiple of 4 below the limit; the default 0x10000 means 16383 probes, from 4 to
 * 65532.
 */
#include "support/HandleProbe.h"

#include <windows.h>

namespace wltest {

int CountLiveHandles(unsigned limit) {
    int count = 0;
    for (unsigned value = 4; value < limit; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), &flags))
            ++count;
    }
    return count;
}

}  // namespace wltest
