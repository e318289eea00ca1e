// Real launches: the worker process is this test executable in a child role,
// named on the command line through the server application configuration.
#include <gtest/gtest.h>

#include <windows.h>

#include "GroupTestSupport.h"
#include "group/LaunchRegistry.h"
#include "manager/ChannelManager.h"

using grouptest::AddClient;
using grouptest::HostHandler;
using grouptest::LiveChildren;
using grouptest::LogCapture;
using grouptest::ProbeClient;
using grouptest::PumpUntil;
using grouptest::SelfExeName;
using grouptest::SlotGuard;
using grouptest::UniqueName;
using grouptest::WaitNoChildren;
using wl::ProcessState;

namespace {

enum : uint16_t {
    kCreatedLaunchChannel = 30,
    kQueuedReportChannel,
    kRunningLaunchChannel,
};

class Launch : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LiveChildren().empty());
        wl::ChannelManager::Instance().SetServerAppConfig(L"--child=sleeper");
    }
    void TearDown() override {
        wl::ChannelManager::Instance().SetServerAppConfig(L"");
        EXPECT_TRUE(WaitNoChildren(10000));
    }
};

bool ReportQueued(HWND window) {
    MSG msg;
    return PeekMessageW(&msg, window, wl::kMsgProcessCreated, wl::kMsgProcessCreated,
                        PM_NOREMOVE) != FALSE;
}

TEST_F(Launch, ACreatedWorkerIsEndedWithItsChannel) {
    SlotGuard slot(kCreatedLaunchChannel);
    ProbeClient* channel = AddClient(kCreatedLaunchChannel, UniqueName("cla"));
    ASSERT_NE(nullptr, channel);
    LogCapture log;
    const std::wstring exe = SelfExeName();
    HostHandler h(kCreatedLaunchChannel, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(ProcessState::Created, channel->State(4), 10000));
    EXPECT_TRUE(wl::IsLiveHandle(channel->Process(4)));
    EXPECT_EQ(1, log.Count("IPCChannelClient::OnCreateProcessFinished(). groupID is 4"));
    EXPECT_EQ(0u, wl::LaunchRegistry::Count(channel));
    EXPECT_EQ(1u, LiveChildren().size());
    wl::ChannelManager::Instance().DestroyChannel(kCreatedLaunchChannel);
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, AReportStillQueuedWhenTheChannelGoesDoesNotLeaveTheWorker) {
    SlotGuard slot(kQueuedReportChannel);
    ProbeClient* channel = AddClient(kQueuedReportChannel, UniqueName("qra"));
    ASSERT_NE(nullptr, channel);
    const std::wstring exe = SelfExeName();
    HostHandler h(kQueuedReportChannel, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    // No message loop runs: the 1283 waits in the queue.
    ASSERT_TRUE(WL_POLL_UNTIL(ReportQueued(channel->Window()), 20000));
    ASSERT_EQ(1u, LiveChildren().size());
    wl::ChannelManager::Instance().DestroyChannel(kQueuedReportChannel);
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, ALaunchStillRunningWhenTheChannelGoesEndsItsWorker) {
    SlotGuard slot(kRunningLaunchChannel);
    ProbeClient* channel = AddClient(kRunningLaunchChannel, UniqueName("rla"));
    ASSERT_NE(nullptr, channel);
    const std::wstring exe = SelfExeName();
    HostHandler h(kRunningLaunchChannel, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    wl::ChannelManager::Instance().DestroyChannel(kRunningLaunchChannel);
    // Abandoned launches keep their entry (with no owner) until the work item ends.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(0u, wl::LaunchRegistry::Count(nullptr), 10000));
    EXPECT_TRUE(WaitNoChildren(5000));
}

}  // namespace
