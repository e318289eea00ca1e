// The process's flusher: writes the packets that links have queued (their
// reader was slow) into the rings as the readers make room, waking on the
// rings' space events. Its thread starts with the first queue and runs for
// the rest of the process.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "SrwLock.h"
#include "handles/ScopedHandle.h"

namespace trelm {

class OutLink;

class SendFlusher {
public:
    static SendFlusher& Get();

    // `link` has just queued its first packet; it is watched until its
    // queue is empty (OutLink::Flush returns false).
    void Watch(std::shared_ptr<OutLink> link);

private:
    SendFlusher() = default;
    static unsigned __stdcall ThreadMain(void* self);
    void Run();

    // How long a pass may sleep: links beyond what one wait can watch, and
    // a wake-up that a writer took, are met by the next pass.
    static const DWORD kPassMs = 10;

    SrwLock lock_;
    std::vector<std::shared_ptr<OutLink>> watched_;
    wl::ScopedHandle work_;
    wl::ScopedHandle thread_;
};

}  // namespace trelm
