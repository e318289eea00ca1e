/*
 * Hands out named auto-reset events as bits of an atomic mask. Acquire claims a bit, then makes
 * the slot's event if it has none; Release gives the bit back but leaves the event open for the
 * next owner, until the destructor closes it. Wake signals just those slots that are marked
 * sleeping.
 */
#include "WaitSlots.h"

#include "Names.h"

namespace trelm {

WaitSlots::~WaitSlots() {
    for (HANDLE event : events_)
        if (event != nullptr) CloseHandle(event);
}

bool WaitSlots::CreateEvents() {
    for (int slot = 0; slot < kEagerSlots; ++slot) {
        if (events_[slot] != nullptr) continue;
        events_[slot] = CreateEventA(
            nullptr, FALSE, FALSE,
            WakeEventName(GetCurrentProcessId(), nonce_, uint32_t(slot)).c_str());
        if (events_[slot] == nullptr) return false;
        // CreateEventA also succeeds for an existing name and returns a handle to that event; the
        // last error tells the two cases apart.
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(events_[slot]);
            events_[slot] = nullptr;
            return false;
        }
    }
    return true;
}

int WaitSlots::Acquire(bool listener) {
    uint32_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        if (used == kAll) return -1;
        int slot = 0;
        while ((used & (1u << slot)) != 0) ++slot;
        // With used at 0b0111 the search gives slot 3 and this stores 0b1111. A failed exchange
        // reloads used, and the search starts over.
        if (!used_.compare_exchange_weak(used, used | (1u << slot), std::memory_order_acquire))
            continue;
        if (events_[slot] == nullptr && (taken_.load() & (1u << slot)) == 0) {
            HANDLE event = CreateEventA(
                nullptr, FALSE, FALSE,
                WakeEventName(GetCurrentProcessId(), nonce_, uint32_t(slot)).c_str());
            if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
                CloseHandle(event);
                event = nullptr;
                taken_.fetch_or(1u << slot);
            }
            events_[slot] = event;
        }
        if (events_[slot] == nullptr) {
            // Taken for good: the next search skips it.
            if ((taken_.load() & (1u << slot)) == 0) used_.fetch_and(~(1u << slot));
            return -1;
        }
        if (listener) listeners_.fetch_or(1u << slot);
        return slot;
    }
}

void WaitSlots::Release(int slot) {
    if (slot < 0) return;
    // Cleared while the slot is still owned; after the next line it could erase a new owner's
    // listener bit.
    listeners_.fetch_and(~(1u << slot));
    used_.fetch_and(~(1u << slot), std::memory_order_release);
}

void WaitSlots::Wake(uint32_t mask) {
    // Keeps the caller's change ahead of the read of sleeping_; otherwise a thread about to sleep
    // could miss both the change and the signal.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t slots = sleeping_.load(std::memory_order_seq_cst) & mask;
    for (int slot = 0; slots != 0; ++slot, slots >>= 1)
        if ((slots & 1) != 0) SetEvent(events_[slot]);
}

}  // namespace trelm
