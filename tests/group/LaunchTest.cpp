// Real launches: the worker process is this test executable in a child role,
// named on the command line through the server application configuration.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "GroupTestSupport.h"
#include "group/LaunchRegistry.h"
#include "group/WorkerLaunch.h"
#include "manager/ChannelManager.h"

using grouptest::AddClient;
using grouptest::HostHandler;
using grouptest::LiveChildren;
using grouptest::LogCapture;
using grouptest::ProbeClient;
using grouptest::PumpUntil;
using grouptest::SelfExeName;
using grouptest::UniqueName;
using grouptest::WaitNoChildren;
using wl::ProcessState;

namespace {

// Each test has a host channel of its own whose launches start this
// executable as a sleeper.
class Launch : public grouptest::ChannelSlotTest<30, 40> {
protected:
    void SetUp() override {
        ChannelSlotTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LiveChildren().empty());
        wl::ChannelManager::Instance().SetServerAppConfig(L"--child=sleeper");
        channel = AddClient(id, UniqueName("la"));
        ASSERT_NE(nullptr, channel);
    }
    void TearDown() override {
        DestroyChannel();
        wl::ChannelManager::Instance().SetServerAppConfig(L"");
        EXPECT_TRUE(WaitNoChildren(10000));
    }

    // A launch of this executable as a sleeper for group 4, reported to
    // this channel's window, registered under `owner`.
    std::unique_ptr<wl::LaunchRecord> SleeperRecord(const void* owner) const {
        std::unique_ptr<wl::LaunchRecord> record(new wl::LaunchRecord());
        record->groupID = 4;
        record->sid = 1;
        record->exePath = SelfExeName();
        record->appConfig = L"--child=sleeper";
        record->hostName = "nohost";
        record->window = channel->Window();
        record->ticket = wl::LaunchRegistry::Register(owner);
        return record;
    }

    ProbeClient* channel = nullptr;
};

bool ReportQueued(HWND window) {
    MSG msg;
    return PeekMessageW(&msg, window, wl::kMsgProcessCreated, wl::kMsgProcessCreated,
                        PM_NOREMOVE) != FALSE;
}

TEST_F(Launch, ACreatedWorkerIsEndedWithItsChannel) {
    LogCapture log;
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(ProcessState::Created, channel->State(4), 10000));
    EXPECT_TRUE(wl::IsLiveHandle(channel->Process(4)));
    EXPECT_EQ(1, log.Count("IPCChannelClient::OnCreateProcessFinished(). groupID is 4"));
    EXPECT_EQ(0u, wl::LaunchRegistry::Count(channel));
    EXPECT_EQ(1u, LiveChildren().size());
    DestroyChannel();
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, AReportStillQueuedWhenTheChannelGoesDoesNotLeaveTheWorker) {
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    // No message loop runs: the 1283 waits in the queue.
    ASSERT_TRUE(WL_POLL_UNTIL(ReportQueued(channel->Window()), 20000));
    ASSERT_EQ(1u, LiveChildren().size());
    DestroyChannel();
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, ALaunchStillRunningWhenTheChannelGoesEndsItsWorker) {
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    DestroyChannel();
    // Abandoned launches keep their entry (with no owner) until the work item ends.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(0u, wl::LaunchRegistry::Count(nullptr), 10000));
    EXPECT_TRUE(WaitNoChildren(5000));
}

// A launch that waited in the pool while its channel went makes no worker:
// on a loaded machine such late launches left workers running for seconds
// after the channel was destroyed.
TEST_F(Launch, ALaunchBegunAfterItsChannelWentMakesNoWorker) {
    const int marker = 0;
    const void* owner = &marker;
    const size_t abandonedBefore = wl::LaunchRegistry::Count(nullptr);
    std::unique_ptr<wl::LaunchRecord> record = SleeperRecord(owner);
    wl::LaunchRegistry::Abandon(owner);
    ASSERT_EQ(abandonedBefore + 1, wl::LaunchRegistry::Count(nullptr));
    wl::LaunchWorkItem(record.release());
    EXPECT_EQ(abandonedBefore, wl::LaunchRegistry::Count(nullptr))
        << "the abandoned entry is dropped";
    EXPECT_TRUE(LiveChildren().empty()) << "no worker was made for a channel that is gone";
    EXPECT_FALSE(ReportQueued(channel->Window()));

    // The check the work item makes: a launch still wanted begins; an
    // abandoned one does not, and its entry goes.
    const uint32_t wanted = wl::LaunchRegistry::Register(owner);
    EXPECT_TRUE(wl::LaunchRegistry::Begin(wanted));
    wl::LaunchRegistry::Cancel(wanted);
    const uint32_t dropped = wl::LaunchRegistry::Register(owner);
    wl::LaunchRegistry::Abandon(owner);
    EXPECT_FALSE(wl::LaunchRegistry::Begin(dropped));
    EXPECT_FALSE(wl::LaunchRegistry::Begin(dropped)) << "the entry went with the first check";
    EXPECT_EQ(abandonedBefore, wl::LaunchRegistry::Count(nullptr));
}

// A creation that fails for a reason of the moment is tried again; one
// that cannot succeed is reported at once. Seen: Wine's CreateProcessW
// failing with ERROR_INTERNAL_ERROR on an overloaded machine, which left an
// automatically reconnecting stub with no worker for good.
struct FlakyCreate {
    static DWORD error;
    static int failures;  // the first attempts that fail
    static int attempts;
    static HANDLE Create(const wl::LaunchRecord& record) {
        if (attempts++ < failures) {
            SetLastError(error);
            return nullptr;
        }
        return wl::LaunchWorkerProcess(record.groupID, record.sid, record.exePath,
                                       record.loadName, record.appName, record.appConfig,
                                       record.hostName);
    }
};
DWORD FlakyCreate::error = 0;
int FlakyCreate::failures = 0;
int FlakyCreate::attempts = 0;

TEST_F(Launch, ACreationThatFailsForAMomentIsTriedAgain) {
    const struct {
        DWORD error;
        int failures;
        int attempts;     // what the launch makes
        bool created;
    } rows[] = {
        {ERROR_INTERNAL_ERROR, 2, 3, true},
        {ERROR_NOT_ENOUGH_MEMORY, 1, 2, true},
        {ERROR_NOT_ENOUGH_QUOTA, 100, 4, false},  // tried four times in all, then reported
        {ERROR_FILE_NOT_FOUND, 1, 1, false},      // a wrong path is reported at once
    };
    const int marker = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("error " + std::to_string(row.error));
        FlakyCreate::error = row.error;
        FlakyCreate::failures = row.failures;
        FlakyCreate::attempts = 0;
        wl::RunLaunch(SleeperRecord(&marker).release(), &FlakyCreate::Create);
        EXPECT_EQ(row.attempts, FlakyCreate::attempts);
        MSG msg = {};
        if (row.created) {
            ASSERT_TRUE(PeekMessageW(&msg, channel->Window(), wl::kMsgProcessCreated,
                                     wl::kMsgProcessCreated, PM_REMOVE));
            const HANDLE process = reinterpret_cast<HANDLE>(msg.lParam);
            wl::LaunchRegistry::Claim(&marker, process);
            wl::TerminateProcessHandle(process);
        } else {
            ASSERT_TRUE(PeekMessageW(&msg, channel->Window(), wl::kMsgProcessFailed,
                                     wl::kMsgProcessFailed, PM_REMOVE));
            EXPECT_EQ(row.error, static_cast<DWORD>(msg.lParam));
        }
        EXPECT_EQ(0u, wl::LaunchRegistry::Count(&marker));
    }
    EXPECT_TRUE(WaitNoChildren(5000));
}

}  // namespace
