// Real launches: the worker process is this test executable in a child role,
// named on the command line through the server application configuration.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

#include "GroupTestSupport.h"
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

    // A launch of this executable as a sleeper for group 4, reported
    // through `runner` to `reports`.
    static std::unique_ptr<wl::LaunchRecord> SleeperRecord(std::shared_ptr<wl::TaskRunner> runner,
                                                           wl::LaunchReports* reports) {
        std::unique_ptr<wl::LaunchRecord> record(new wl::LaunchRecord());
        record->groupID = 4;
        record->sid = 1;
        record->exePath = SelfExeName();
        record->appConfig = L"--child=sleeper";
        record->hostName = "nohost";
        record->runner = std::move(runner);
        record->reports = reports;
        return record;
    }

    ProbeClient* channel = nullptr;
};

// A posted task waits for the window: here only a launch's report.
bool ReportQueued(HWND window) {
    MSG msg;
    return PeekMessageW(&msg, window, wl::kMsgRunTasks, wl::kMsgRunTasks, PM_NOREMOVE) != FALSE;
}

// What the reports of the launches of a test say.
struct RecordedReports : wl::LaunchReports {
    void OnCreateProcessFinished(uint32_t groupID, wl::ScopedHandle process) override {
        created.push_back(std::move(process));
    }
    void OnCreateProcessFailed(uint32_t groupID, DWORD error) override { failed.push_back(error); }
    std::vector<wl::ScopedHandle> created;
    std::vector<DWORD> failed;
};

TEST_F(Launch, ACreatedWorkerIsEndedWithItsChannel) {
    LogCapture log;
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(ProcessState::Created, channel->State(4), 10000));
    EXPECT_TRUE(wl::IsLiveHandle(channel->Process(4)));
    EXPECT_EQ(1, log.Count("IPCChannelClient::OnCreateProcessFinished(). groupID is 4"));
    EXPECT_EQ(1u, LiveChildren().size());
    DestroyChannel();
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, AReportStillQueuedWhenTheChannelGoesDoesNotLeaveTheWorker) {
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    // No message loop runs: the report's task waits, owning the process.
    ASSERT_TRUE(WL_POLL_UNTIL(ReportQueued(channel->Window()), 20000));
    ASSERT_EQ(1u, LiveChildren().size());
    DestroyChannel();
    EXPECT_TRUE(WaitNoChildren(5000));
}

TEST_F(Launch, ALaunchStillRunningWhenTheChannelGoesEndsItsWorker) {
    const std::wstring exe = SelfExeName();
    HostHandler h(id, 4, nullptr, exe.c_str());
    ASSERT_TRUE(channel->CreateSession(&h));
    const std::weak_ptr<wl::TaskRunner> runner = channel->GetTaskRunner();
    DestroyChannel();
    // The work item holds the runner until it ends.
    ASSERT_TRUE(WL_POLL_UNTIL(runner.expired(), 10000));
    EXPECT_TRUE(WaitNoChildren(5000));
}

// A launch that waited in the pool while its channel went makes no worker:
// on a loaded machine such late launches left workers running for seconds
// after the channel was destroyed.
TEST_F(Launch, ALaunchBegunAfterItsChannelWentMakesNoWorker) {
    // As the runner of a channel that has gone: closed.
    const std::shared_ptr<wl::TaskRunner> closed = wl::TaskRunner::Create(nullptr);
    RecordedReports reports;
    wl::LaunchWorkItem(SleeperRecord(closed, &reports).release());
    EXPECT_TRUE(LiveChildren().empty()) << "no worker was made for a channel that is gone";
    EXPECT_EQ(1, closed.use_count()) << "the record went";
    wltest::PumpFor(20);
    EXPECT_TRUE(reports.created.empty());
    EXPECT_TRUE(reports.failed.empty());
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
    RecordedReports reports;
    for (const auto& row : rows) {
        SCOPED_TRACE("error " + std::to_string(row.error));
        FlakyCreate::error = row.error;
        FlakyCreate::failures = row.failures;
        FlakyCreate::attempts = 0;
        reports.created.clear();
        reports.failed.clear();
        wl::RunLaunch(SleeperRecord(channel->GetTaskRunner(), &reports).release(),
                      &FlakyCreate::Create);
        EXPECT_EQ(row.attempts, FlakyCreate::attempts);
        ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1u, reports.created.size() + reports.failed.size(), 10000));
        if (row.created) {
            ASSERT_EQ(1u, reports.created.size());
            wl::TerminateProcessHandle(reports.created[0].Take());
        } else {
            ASSERT_EQ(1u, reports.failed.size());
            EXPECT_EQ(row.error, reports.failed[0]);
        }
    }
    EXPECT_TRUE(WaitNoChildren(5000));
}

}  // namespace
