#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestChannel.h"
#include "manager/ChannelManager.h"
#include "common/DebugLog.h"
#include "support/ChildProcess.h"

using wltest::TestChannel;

namespace {

TEST(ChannelManager, SlotsTakeIdsBelow64Once) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    EXPECT_EQ(&manager, &wl::ChannelManager::Instance());

    TestChannel* last = new TestChannel();
    ASSERT_TRUE(manager.AddChannel(63, last));
    EXPECT_EQ(last, manager.GetChannel(63));
    // Added plainly: neither a host nor a worker channel.
    EXPECT_EQ(nullptr, manager.GetHostChannel(63));
    EXPECT_EQ(nullptr, manager.GetWorkerChannel(63));
    EXPECT_EQ(nullptr, manager.GetSessionRegistry(63));
    TestChannel other;
    EXPECT_FALSE(manager.AddChannel(63, &other));
    EXPECT_FALSE(manager.AddChannel(64, &other));
    EXPECT_FALSE(manager.AddChannel(0x10000 + 5, &other));  // no cut to 16 bits here
    EXPECT_EQ(nullptr, manager.GetChannel(64));
    EXPECT_EQ(nullptr, manager.GetChannel(62));

    // The slot is empty before the channel's teardown starts.
    bool destroyed = false;
    wl::GroupChannel* seenInside = last;
    last->destroyed = &destroyed;
    last->onDestroy = [&] { seenInside = manager.GetChannel(63); };
    EXPECT_TRUE(manager.DestroyChannel(63));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(nullptr, seenInside);
    EXPECT_EQ(nullptr, manager.GetChannel(63));
    EXPECT_FALSE(manager.DestroyChannel(63));
    EXPECT_FALSE(manager.DestroyChannel(64));
}

TEST(ChannelManager, ServerAppConfigKeepsTheLastText) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    EXPECT_TRUE(manager.SetServerAppConfig(L"mode=fast level=2"));
    // A null pointer is refused and leaves the earlier text in place, whereas an empty string is a
    // valid new text.
    EXPECT_FALSE(manager.SetServerAppConfig(nullptr));
    EXPECT_EQ(L"mode=fast level=2", manager.GetServerAppConfig());
    EXPECT_TRUE(manager.SetServerAppConfig(L""));
    EXPECT_EQ(L"", manager.GetServerAppConfig());
}

TEST(ChannelManager, DestroyInstanceEndsChannelsInSlotOrder) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    std::vector<int> order;
    // Added in the reverse of slot order, so the expected 3, 7 cannot come from the order of
    // insertion.
    for (int id : {7, 3}) {
        TestChannel* channel = new TestChannel();
        // id is captured by value, since the loop variable is gone by the time the callback runs;
        // order and manager are still alive then.
        channel->onDestroy = [&order, &manager, id] {
            order.push_back(id);
            EXPECT_EQ(nullptr, manager.GetChannel(id));
        };
        ASSERT_TRUE(manager.AddChannel(id, channel));
    }
    // `manager` refers to the instance that ends here, so the last check asks Instance() again.
    wl::ChannelManager::DestroyInstance();
    EXPECT_EQ((std::vector<int>{3, 7}), order);
    // A new, empty manager afterwards.
    EXPECT_EQ(nullptr, wl::ChannelManager::Instance().GetChannel(3));
}

// Catches OutputDebugStringA text in this thread as the debug-print exception
// that the call raises first; handled here, the text goes no further. The
// system's DBWIN buffer is not used: it is shared by every process of the
// session, and a reader there would stall their logging (up to 10 s a line).
class DebugOutputCapture {
public:
    DebugOutputCapture()
        : handler_(AddVectoredExceptionHandler(1, &DebugOutputCapture::OnException)) {}
    ~DebugOutputCapture() {
        if (handler_) RemoveVectoredExceptionHandler(handler_);
    }
    bool Ready() const { return handler_ != nullptr; }

    // The text that this thread sends while `emit` runs.
    std::string Take(const std::function<void()>& emit) {
        taken_.clear();
        capturing_ = true;
        emit();
        capturing_ = false;
        // The marker makes a call that logged nothing readable in a failed comparison.
        return taken_.empty() ? "<nothing>" : taken_;
    }

private:
    static LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD* record = info->ExceptionRecord;
        // Exceptions of other kinds, from other threads or from outside Take are passed on
        // untouched.
        if (!capturing_ || record->ExceptionCode != DBG_PRINTEXCEPTION_C ||
            record->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        // For this exception the first parameter is the length with the terminator and the second
        // is the text's address; strnlen leaves the terminator out.
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        if (text && length > 0) taken_.append(text, strnlen(text, length));
        // Resumes after the raise, so OutputDebugStringA returns normally to the code under test.
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    // Static because the handler receives no object pointer, and per thread so that text logged
    // elsewhere is not mixed in. Two captures on one thread would therefore share this state.
    static thread_local bool capturing_;
    static thread_local std::string taken_;
    PVOID handler_;
};

thread_local bool DebugOutputCapture::capturing_ = false;
thread_local std::string DebugOutputCapture::taken_;

TEST(DebugLog, FormatsAndCutsAt1023Characters) {
    DebugOutputCapture capture;
    ASSERT_TRUE(capture.Ready());
    EXPECT_EQ("SessionHandler::InitSession(). groupID is 3; id is -1",
              capture.Take([] {
                  wl::DebugLog("%s. groupID is %d; id is %d", "SessionHandler::InitSession()", 3,
                               -1);
              }));
    // 2000 characters must shrink to 1023, while exactly 1023 must pass whole, which pins the
    // limit from both sides.
    const std::string longText(2000, 'x');
    EXPECT_EQ(std::string(1023, 'x'), capture.Take([&] { wl::DebugLog("%s", longText.c_str()); }));
    const std::string exact(1023, 'y');
    EXPECT_EQ(exact, capture.Take([&] { wl::DebugLog("%s", exact.c_str()); }));
}

// Runs in its own process, because tests that ran earlier may already have drawn ids in this one.
// Exit code 0 means the first three ids were 0, 1 and 2.
WL_CHILD_MAIN(fresh_ascending) {
    const int32_t a = wl::NextAscendingID();
    const int32_t b = wl::NextAscendingID();
    const int32_t c = wl::NextAscendingID();
    return a == 0 && b == 1 && c == 2 ? 0 : 1;
}

// Each thread fills its own vector, so the id counter is the only thing the threads contend for.
struct Drawer {
    std::vector<int32_t> ids;
    static DWORD WINAPI Run(void* argument) {
        Drawer* self = static_cast<Drawer*>(argument);
        for (int i = 0; i < 50000; ++i) self->ids.push_back(wl::NextAscendingID());
        return 0;
    }
};

TEST(AscendingID, StartsAtZeroAndNeverRepeats) {
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("fresh_ascending"));
    EXPECT_EQ(0, child.Wait(20000));

    Drawer drawers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, &Drawer::Run, &drawers[i], 0, nullptr);
    WaitForMultipleObjects(4, threads, TRUE, 30000);
    std::vector<int32_t> all;
    for (int i = 0; i < 4; ++i) {
        CloseHandle(threads[i]);
        all.insert(all.end(), drawers[i].ids.begin(), drawers[i].ids.end());
    }
    std::sort(all.begin(), all.end());
    // After sorting, any repeated id would stand next to its twin.
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    // Four threads draw 50000 ids each, 200000 in all. Without repeats, the last can exceed the
    // first by exactly 199999 only if none is missing; the first need not be 0 here.
    EXPECT_EQ(all.front() + 199999, all.back()) << "numbers skipped";
}

}  // namespace
