#include "WaitSlots.h"

#include <mutex>

#include "Names.h"

namespace trelm {

WaitSlots::~WaitSlots() {
    for (HANDLE event : events_)
        if (event != nullptr) CloseHandle(event);
}

int WaitSlots::Acquire(bool listener) {
    std::lock_guard<SrwLock> guard(lock_);
    for (int slot = 0; slot < kCount; ++slot) {
        if ((used_ & (1u << slot)) != 0) continue;
        if (events_[slot] == nullptr) {
            events_[slot] = CreateEventA(
                nullptr, FALSE, FALSE,
                WakeEventName(GetCurrentProcessId(), nonce_, uint32_t(slot)).c_str());
            if (events_[slot] == nullptr) return -1;
        }
        used_ |= 1u << slot;
        if (listener) listeners_.fetch_or(1u << slot);
        return slot;
    }
    return -1;
}

void WaitSlots::Release(int slot) {
    if (slot < 0) return;
    std::lock_guard<SrwLock> guard(lock_);
    used_ &= ~(1u << slot);
    listeners_.fetch_and(~(1u << slot));
}

void WaitSlots::Wake(uint32_t mask) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t slots = sleeping_.load(std::memory_order_seq_cst) & mask;
    for (int slot = 0; slots != 0; ++slot, slots >>= 1)
        if ((slots & 1) != 0) SetEvent(events_[slot]);
}

}  // namespace trelm
