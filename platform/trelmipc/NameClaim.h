// Ownership of an IPC name. A started instance holds a small named mapping
// that records its process id; the mapping lives exactly as long as a
// process holds it, so a name is free again once its owner has ended.
#pragma once

#include <windows.h>

#include "handles/ScopedHandle.h"

namespace trelm {

class NameClaim {
public:
    // False if another live process holds the name, or on failure.
    bool Take(const char* name);
    void Release();

    // Process id of the name's owner; 0 if nobody holds it.
    static DWORD OwnerOf(const char* name);

private:
    wl::ScopedHandle mapping_;
    wl::ScopedMapView view_;
};

}  // namespace trelm
