// The wake events of one channel. A thread that waits on the channel (its
// listener, or a synchronous request for its response) takes a slot k for
// the wait; before it sleeps it sets bit k in the rings it watches, and a
// writer that finds the bit set signals event k. Local wake-ups (a new link,
// a disconnect, a response taken from a ring by another thread) signal the
// sleeping slots directly. The events are named so that peers can open them.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>


namespace trelm {

class WaitSlots {
public:
    static const int kCount = 32;
    static const uint32_t kAll = 0xFFFFFFFFu;

    explicit WaitSlots(uint32_t channelNonce) : nonce_(channelNonce) {}
    ~WaitSlots();
    WaitSlots(const WaitSlots&) = delete;
    WaitSlots& operator=(const WaitSlots&) = delete;

    // Slots whose events CreateEvents makes up front: the listener's and
    // those of the first few threads that wait at once. The rest are made
    // on first use.
    static const int kEagerSlots = 4;

    // Creates the first kEagerSlots events before the nonce is made known to
    // peers, each under a name that nobody held before; false if one was
    // taken (the channel then tries another nonce) or cannot be made.
    bool CreateEvents();
    // A free slot with its event, or -1 (the caller then polls). An event
    // made on first use under a name that another process took first (a peer
    // knows the nonce) is not used: that slot stays unused for good.
    int Acquire(bool listener);
    void Release(int slot);
    HANDLE Event(int slot) const { return events_[slot]; }

    void MarkSleeping(int slot) { sleeping_.fetch_or(1u << slot, std::memory_order_seq_cst); }
    void ClearSleeping(int slot) { sleeping_.fetch_and(~(1u << slot), std::memory_order_seq_cst); }

    // Signals the sleeping slots among `mask`. Call after the change that the
    // sleepers wait for is visible.
    void Wake(uint32_t mask);
    uint32_t Listeners() const { return listeners_.load(std::memory_order_relaxed); }

private:
    const uint32_t nonce_;
    std::atomic<uint32_t> used_{0};
    std::atomic<uint32_t> listeners_{0};
    std::atomic<uint32_t> sleeping_{0};
    HANDLE events_[kCount] = {};  // each made by the first owner of its slot
    std::atomic<uint32_t> taken_{0};  // slots whose names another process holds
};

}  // namespace trelm
