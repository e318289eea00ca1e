#include <windows.h>

#include "manager/ChannelManager.h"

// Load does nothing but switch off the per-thread notifications; unload
// destroys the channels that are still held (the manager never waits without
// a time-out there, since this runs under the loader lock).
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        wl::ChannelManager::DestroyInstance();
        break;
    default:
        break;
    }
    return TRUE;
}
