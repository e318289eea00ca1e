// Counts this process's live kernel handles by probing handle values with
// GetHandleInformation. Wine's GetProcessHandleCount always answers 0, so a
// leak check must not rely on it.
#pragma once

namespace wltest {

// Number of valid handle values below `limit` (handle values are multiples of 4).
int CountLiveHandles(unsigned limit = 0x10000);

}  // namespace wltest
