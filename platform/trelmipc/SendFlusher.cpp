/*
 * Drains the queues of slow links on one background thread. Watch adds a link under the lock and
 * signals work_; Run swaps the whole list out, flushes each link without holding the lock, and
 * puts back those that still have packets.
 */
#include "SendFlusher.h"

#include <process.h>

#include <algorithm>
#include <mutex>

#include "Link.h"

namespace trelm {

SendFlusher& SendFlusher::Get() {
    // Never destroyed: its thread may run until the process ends.
    static SendFlusher* flusher = new SendFlusher();
    return *flusher;
}

void SendFlusher::Watch(std::shared_ptr<OutLink> link) {
    std::lock_guard<SrwLock> guard(lock_);
    watched_.push_back(std::move(link));
    if (!thread_) {
        // Auto-reset: a signal given while Run is busy is kept until its next wait. If the thread
        // does not start, the next Watch tries again.
        work_.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (work_)
            thread_.Reset(
                reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadMain, this, 0, nullptr)));
    }
    // Without a thread the queue moves with the link's next write.
    if (work_) SetEvent(work_.Get());
}

unsigned __stdcall SendFlusher::ThreadMain(void* self) {
    static_cast<SendFlusher*>(self)->Run();
    return 0;
}

void SendFlusher::Run() {
    std::vector<std::shared_ptr<OutLink>> links;
    for (;;) {
        {
            std::lock_guard<SrwLock> guard(lock_);
            links.swap(watched_);
        }
        if (links.empty()) {
            WaitForSingleObject(work_.Get(), INFINITE);
            continue;
        }
        HANDLE events[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        events[count++] = work_.Get();
        std::vector<std::shared_ptr<OutLink>> kept;
        for (auto& link : links) {
            if (!link->Flush()) continue;
            // One wait takes at most 64 handles and work_ uses one, so links after the 63rd are
            // kept without an event.
            if (count < MAXIMUM_WAIT_OBJECTS) events[count++] = link->SpaceEvent();
            kept.push_back(std::move(link));
        }
        // Must be empty before the next swap, or drained links would return to watched_.
        links.clear();
        {
            // A link that queued again meanwhile is in watched_ already.
            std::lock_guard<SrwLock> guard(lock_);
            for (auto& link : kept)
                if (std::find(watched_.begin(), watched_.end(), link) == watched_.end())
                    watched_.push_back(std::move(link));
        }
        // The pointers in kept may have been moved from, but its size still tells whether links
        // remain; watched_ keeps them alive during the wait.
        if (!kept.empty()) WaitForMultipleObjects(count, events, FALSE, kPassMs);
    }
}

}  // namespace trelm
