#include <windows.h>

#include "group/LaunchPool.h"
#include "manager/ChannelManager.h"

// Load does nothing but switch off the per-thread notifications; unload
// destroys the channels that are still held and takes back the launches still
// on the thread pool (nothing waits without a time-out there, since this runs
// under the loader lock).
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        wl::ChannelManager::DestroyInstance();
        // FreeLibrary: launches may still be queued on the pool, which would
        // call into the unmapped library. At process exit its threads are gone.
        if (reserved == nullptr) wl::LaunchPool::Drain();
        break;
    default:
        break;
    }
    return TRUE;
}
