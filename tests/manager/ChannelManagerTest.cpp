#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestChannel.h"
#include "manager/ChannelManager.h"
#include "manager/DebugLog.h"
#include "support/ChildProcess.h"

using wltest::TestChannel;

namespace {

TEST(ChannelManager, SlotsTakeIdsBelow64Once) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    EXPECT_EQ(&manager, &wl::ChannelManager::Instance());

    TestChannel* last = new TestChannel();
    ASSERT_TRUE(manager.AddChannel(63, last));
    EXPECT_EQ(last, manager.GetChannel(63));
    TestChannel other;
    EXPECT_FALSE(manager.AddChannel(63, &other));
    EXPECT_FALSE(manager.AddChannel(64, &other));
    EXPECT_FALSE(manager.AddChannel(0x10000 + 5, &other));  // no cut to 16 bits here
    EXPECT_EQ(nullptr, manager.GetChannel(64));
    EXPECT_EQ(nullptr, manager.GetChannel(62));

    // The slot is empty before the channel's teardown starts.
    bool destroyed = false;
    wl::IPCChannel* seenInside = last;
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
    EXPECT_FALSE(manager.SetServerAppConfig(nullptr));
    EXPECT_EQ(L"mode=fast level=2", manager.GetServerAppConfig());
    EXPECT_TRUE(manager.SetServerAppConfig(L""));
    EXPECT_EQ(L"", manager.GetServerAppConfig());
}

TEST(ChannelManager, DestroyInstanceEndsChannelsInSlotOrder) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    std::vector<int> order;
    for (int id : {7, 3}) {
        TestChannel* channel = new TestChannel();
        channel->onDestroy = [&order, &manager, id] {
            order.push_back(id);
            EXPECT_EQ(nullptr, manager.GetChannel(id));
        };
        ASSERT_TRUE(manager.AddChannel(id, channel));
    }
    wl::ChannelManager::DestroyInstance();
    EXPECT_EQ((std::vector<int>{3, 7}), order);
    // A new, empty manager afterwards.
    EXPECT_EQ(nullptr, wl::ChannelManager::Instance().GetChannel(3));
}

// Reads OutputDebugStringA text through the system's DBWIN buffer.
class DebugOutputCapture {
public:
    DebugOutputCapture() {
        mutex_ = CreateMutexW(nullptr, FALSE, L"DBWinMutex");
        bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
        dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      L"DBWIN_BUFFER");
        view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
    }
    ~DebugOutputCapture() {
        UnmapViewOfFile(view_);
        for (HANDLE h : {mapping_, dataReady_, bufferReady_, mutex_}) CloseHandle(h);
    }
    bool Ready() const { return view_ != nullptr; }

    // The next text that this process sends while `emit` runs.
    std::string Take(const std::function<void()>& emit) {
        SetEvent(bufferReady_);
        emit();
        for (int tries = 0; tries < 20; ++tries) {
            if (WaitForSingleObject(dataReady_, 1000) != WAIT_OBJECT_0) break;
            const DWORD pid = *reinterpret_cast<const DWORD*>(view_);
            std::string text(view_ + 4, strnlen(view_ + 4, 4092));
            SetEvent(bufferReady_);
            if (pid == GetCurrentProcessId()) return text;
        }
        return "<nothing>";
    }

private:
    HANDLE mutex_, bufferReady_, dataReady_, mapping_;
    const char* view_;
};

TEST(DebugLog, FormatsAndCutsAt1023Characters) {
    DebugOutputCapture capture;
    ASSERT_TRUE(capture.Ready());
    EXPECT_EQ("SessionHandler::InitSession(). groupID is 3; id is -1",
              capture.Take([] {
                  wl::DebugLog("%s. groupID is %d; id is %d", "SessionHandler::InitSession()", 3,
                               -1);
              }));
    const std::string longText(2000, 'x');
    EXPECT_EQ(std::string(1023, 'x'), capture.Take([&] { wl::DebugLog("%s", longText.c_str()); }));
    const std::string exact(1023, 'y');
    EXPECT_EQ(exact, capture.Take([&] { wl::DebugLog("%s", exact.c_str()); }));
}

WL_CHILD_MAIN(fresh_ascending) {
    const int32_t a = wl::NextAscendingID();
    const int32_t b = wl::NextAscendingID();
    const int32_t c = wl::NextAscendingID();
    return a == 0 && b == 1 && c == 2 ? 0 : 1;
}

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
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    EXPECT_EQ(all.front() + 199999, all.back()) << "numbers skipped";
}

}  // namespace
