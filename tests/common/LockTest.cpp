// The library's one lock type and the owner-thread record.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/Lock.h"
#include "common/OwnerThread.h"

namespace {

// Whether another thread gets the lock exclusively right now.
bool OtherThreadTakes(wl::Lock& lock) {
    // The attempt needs a second thread, since the lock re-enters on its holder's own. A
    // successful attempt is undone at once, and join makes the result visible here.
    bool taken = false;
    std::thread other([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    });
    other.join();
    return taken;
}

}  // namespace

TEST(Lock, ReentersOnItsThreadAndExcludesOthersUntilTheLastUnlock) {
    wl::Lock lock;
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
    {
        std::lock_guard<wl::Lock> outer(lock);
        std::lock_guard<wl::Lock> inner(lock);
        EXPECT_TRUE(lock.IsHeldByCurrentThread());
        // A third hold, released right away: the depth goes from 2 to 3 and back to 2, so the
        // other thread must still be refused.
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
        EXPECT_FALSE(OtherThreadTakes(lock));
    }
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
    EXPECT_TRUE(OtherThreadTakes(lock));
}

TEST(Lock, SharedHoldsCoexistAndKeepTheExclusiveOneOut) {
    wl::Lock lock;
    std::shared_lock<wl::Lock> mine(lock);
    std::atomic<bool> sharedToo{false};
    std::thread reader([&] {
        std::shared_lock<wl::Lock> theirs(lock);
        sharedToo = true;
    });
    // Returns only if the reader got its shared hold beside this one; otherwise the test would
    // hang here.
    reader.join();
    EXPECT_TRUE(sharedToo);
    EXPECT_FALSE(OtherThreadTakes(lock));
    // The reader's hold ended with its thread, so this releases the last one.
    mine.unlock();
    EXPECT_TRUE(OtherThreadTakes(lock));
}

TEST(OwnerThread, IsTheBoundThreadOnly) {
    wl::OwnerThread owner;
    EXPECT_FALSE(owner.IsCurrent());
    owner.Bind();
    EXPECT_TRUE(owner.IsCurrent());
    EXPECT_EQ(GetCurrentThreadId(), owner.Get());
    // Starts true so that only the other thread's answer can make it false.
    bool elsewhere = true;
    std::thread other([&] { elsewhere = owner.IsCurrent(); });
    other.join();
    EXPECT_FALSE(elsewhere);
}
