/*
 * Checks how a ChannelThread starts, waits, resumes and stops, using one subclass that polls for
 * the stop request and one that blocks on an event. Stopping clears the thread's own handle, so
 * tests that look at the thread afterwards duplicate the handle first.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "channel/ChannelThread.h"

namespace {

// Counts its runs; each run loops until asked to stop.
class CountingThread : public wl::ChannelThread {
public:
    uint32_t Run() override {
        // Counted before the loop, so a run shows up even if it is asked to stop at once.
        // Interlocked because the test's thread reads the count.
        InterlockedIncrement(&runs);
        while (!StopRequested()) Sleep(1);
        return 42;
    }
    volatile LONG runs = 0;
};

TEST(ChannelThread, StartsOnceRunsAndStops) {
    CountingThread t;
    ASSERT_TRUE(t.Start(false));
    EXPECT_FALSE(t.Start(false));  // no second thread
    EXPECT_EQ(static_cast<uint32_t>(WAIT_TIMEOUT), t.Wait(50));
    HANDLE h = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t.GetHandle(), GetCurrentProcess(), &h, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(t.Stop());
    DWORD code = 0;
    // A thread still running would give STILL_ACTIVE (259) here, so 42 also shows that Stop waited
    // for the end.
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    EXPECT_EQ(42u, code);
    EXPECT_EQ(1, t.runs);
    EXPECT_FALSE(t.IsStarted());
    EXPECT_EQ(nullptr, t.GetHandle());
    EXPECT_FALSE(t.Stop());

    // A stopped thread may be started again.
    ASSERT_TRUE(t.Start(false));
    // Gives the new thread time to enter Run and be counted before it is stopped.
    t.Wait(50);
    EXPECT_TRUE(t.Stop());
    EXPECT_EQ(2, t.runs);
}

TEST(ChannelThread, NeverStartedDoesNotWait) {
    CountingThread t;
    EXPECT_FALSE(t.Stop());
    // With no thread there is nothing to wait for, so even INFINITE returns 0 at once.
    EXPECT_EQ(0u, t.Wait(INFINITE));
    EXPECT_FALSE(t.Resume());
    EXPECT_FALSE(t.StopWithin(INFINITE));
}

TEST(ChannelThread, SuspendedThenStoppedSkipsRun) {
    CountingThread t;
    ASSERT_TRUE(t.Start(true));
    EXPECT_TRUE(t.IsSuspended());
    EXPECT_TRUE(t.Stop());
    EXPECT_EQ(0, t.runs);
}

TEST(ChannelThread, WaitResumesASuspendedThread) {
    CountingThread t;
    ASSERT_TRUE(t.Start(true));
    // The time-out shows that the thread was resumed and is now looping in Run, which ends only on
    // a stop request.
    EXPECT_EQ(static_cast<uint32_t>(WAIT_TIMEOUT), t.Wait(100));
    EXPECT_FALSE(t.IsSuspended());
    EXPECT_EQ(1, t.runs);
    EXPECT_TRUE(t.Stop());
}

TEST(ChannelThread, StopWithinJoinsAThreadThatStops) {
    CountingThread t;
    ASSERT_TRUE(t.Start(false));
    EXPECT_TRUE(t.StopWithin(5000));
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(t.Stop());
}

// The unload mode: once Run returns, the thread leaves this module's code at
// once and ends through ExitThread, with Run's result as its exit code.
TEST(ChannelThread, ExitOutsideModuleKeepsTheExitCode) {
    CountingThread t;
    ASSERT_TRUE(t.Start(false));
    t.Wait(20);
    HANDLE h = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t.GetHandle(), GetCurrentProcess(), &h, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    wl::ChannelThread::SetExitOutsideModule(true);
    const bool stopped = t.StopWithin(5000);
    // The mode is static, not part of t, so it is switched back before the checks to keep it from
    // later tests.
    wl::ChannelThread::SetExitOutsideModule(false);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    EXPECT_EQ(42u, code);
}

// A thread that ignores the stop request: StopWithin gives up after its
// time-out instead of hanging.
class StubbornThread : public wl::ChannelThread {
public:
    uint32_t Run() override {
        WaitForSingleObject(release, INFINITE);
        return 0;
    }
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

TEST(ChannelThread, StopWithinGivesUpOnAThreadThatDoesNotReturn) {
    StubbornThread t;
    ASSERT_TRUE(t.Start(false));
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), t.GetHandle(), GetCurrentProcess(), &h, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    EXPECT_TRUE(t.IsStarted());
    EXPECT_EQ(static_cast<uint32_t>(WAIT_TIMEOUT), t.Wait(20));
    EXPECT_FALSE(t.StopWithin(100));
    // Giving up detaches the object although its thread is still alive inside Run.
    EXPECT_FALSE(t.IsStarted());
    // The thread still uses t.release, so it must be let go and seen to end through the duplicate
    // before the event is closed and t is destroyed.
    SetEvent(t.release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    CloseHandle(h);
    CloseHandle(t.release);
}

}  // namespace
