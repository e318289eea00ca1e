// The test process as a host application: one host channel on the test
// thread for the whole run, stubs that record what the library tells them,
// and a well-behaved group whose service is watched during the attacks.
//
// Everything here runs on the test thread (the channel's window thread)
// unless it says otherwise.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <workerlink.h>

#include "HostileProtocol.h"
#include "StubAdapters.h"
#include "support/Wait.h"

namespace hostile {

constexpr uint16_t kChannelID = 7;
extern const wchar_t kWorkerExe[];
// How long a worker may take from its launch to its hello: "eventually" on
// a loaded machine, not a speed.
constexpr DWORD kStartMs = 60000;

class Host {
public:
    static Host& Get();
    // Destroys the channel (and so the workers it started); the control
    // block stays, for workers that are still ending.
    static void Shutdown();

    // The shared waits of support/Wait.h, for conditions given as a bare
    // bool; WL_PUMP_UNTIL says what it waited for and what it saw.
    bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
    void PumpFor(DWORD ms);

    // The configuration placed on the command line of later launches.
    void SetMode(const std::string& mode, uint16_t channelID = kChannelID,
                 const std::string& extra = std::string());
    ControlBlock& Control() { return *control_; }
    // The last `lines` lines of the library's log that name group `groupID`.
    static std::string RecentLog(uint32_t groupID, size_t lines = 40);
    // Lines of the kept log (the last few thousand) that contain `needle`.
    static int CountLog(const std::string& needle);
    std::string ControlName() const { return controlName_; }

private:
    Host();
    HANDLE mapping_ = nullptr;
    ControlBlock* control_ = nullptr;
    std::string controlName_;
};

// Whether worker `pid` has ended within `timeoutMs` (or never existed). A
// process that holds a registered worker's pid but was created at another
// time is another process, which got the id later: the worker has gone.
bool WaitProcessGone(DWORD pid, DWORD timeoutMs);
// Workers listed in the control block that still run, but for `except`.
std::vector<DWORD> LiveWorkers(const std::vector<DWORD>& except = {});
// Each of `pids` with its group and the library's recent lines about that
// group: what a failure about a worker that outlived its test says.
std::string DescribeWorkers(const std::vector<DWORD>& pids);
// Pids of this run's workers that other live processes hold now.
int ReusedWorkerPids();
void KillProcess(DWORD pid);

struct Hello {
    uint32_t pid = 0;
    int32_t hostStubID = 0;
    uint32_t launch = 0;
    char plannedKill = 0;
    std::string name;
};

struct PingAnswer {
    uint32_t nonce = 0;
    uint32_t sessions = 0;
    uint32_t unexpected = 0;
};

// One host-side stub whose callbacks check and record what arrives.
class HostSession : private wlapp::ClientStubAdapter {
public:
    // `exe`: the worker, relative to the host's folder.
    HostSession(uint32_t groupID, const wchar_t* app = L"hostile", bool autoReconnect = false,
                uint16_t channelID = kChannelID, const wchar_t* exe = kWorkerExe);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    void Destroy();
    bool Alive() const { return funcs_ != nullptr; }

    // One-way request; false when it was queued or failed (the library's Send).
    bool Send(uint32_t id, std::vector<uint32_t> fields = {});
    bool SendBlob(uint32_t id, size_t size);
    // Synchronous ping; any thread while the stub lives.
    bool Ping(uint32_t waitMs, uint32_t nonce, PingAnswer* answer = nullptr);

    // Asks a raw worker to end, waits for the library to report the loss
    // (autoReconnect off) and for the process to be gone, then destroys.
    bool FinishAndDestroy(DWORD timeoutMs = 15000);

    // Recorded on the window thread.
    int reconnects = 0;
    int disconnects = 0;
    int hellos = 0;
    Hello hello;
    bool done = false;
    uint32_t doneCount = 0;
    int bitmapSizes = 0;
    int badBitmapSizes = 0;
    int invalidates = 0;
    int badInvalidates = 0;
    int valuesRead = 0;
    int valueViolations = 0;
    std::string firstViolation;
    std::map<uint32_t, int> messages;  // every OnSessionMessage id
    std::vector<uint32_t> echoed;      // the sequence number of every kEchoReplyID
    SIZE lastSize = {0, 0};

    std::function<void()> onReconnected;
    std::function<void(uint32_t id)> onMessage;  // after the id has been recorded

private:
    void OnReconnected() override;
    void OnDisconnected() override { ++disconnects; }
    void OnInvalidate(const RECT* rect) override;
    bool OnSessionMessage(uint32_t id, void* stream) override;
    void OnBitmapSize(const SIZE* size) override;
    void GetCanvasSize(SIZE* size) override {
        if (size != nullptr) *size = lastSize;
    }
    void ReadValue(void* stream);
    void Violation(const std::string& what);

    ClientStubFuncs* funcs_ = nullptr;
};

// The group that must keep being served: a workerlink worker in kGoodGroup,
// pinged synchronously from a second thread and echoed one-way from the
// window thread. One for the whole run, started by the first test that asks
// for it (through HOSTILE_REQUIRE_GOOD_GROUP).
class GoodGroup {
public:
    struct Stats {
        int echoes = 0;
        DWORD maxEchoGapMs = 0;
        int pings = 0;
        int pingFailures = 0;
        DWORD maxPingMs = 0;
        uint32_t workerUnexpected = 0;
    };

    static GoodGroup& Get();
    static void Shutdown();
    // Its worker said hello and answered a synchronous ping.
    bool Ready() const { return ready_; }
    // Why it is not ready: what the start waited for and last saw.
    const std::string& Failure() const { return failure_; }
    // True once after a failed start, for the test that reports it.
    bool TakeFailure();

    void BeginWatch();
    Stats EndWatch();
    HostSession& Session() { return *session_; }

private:
    GoodGroup();
    // One launch: the hello, then a ping answered. False (with failure_ set)
    // when the worker was lost on the way or the time ran out.
    bool StartOnce(DWORD timeoutMs);
    static void CALLBACK EchoTimer(HWND, UINT, UINT_PTR, DWORD);
    void OnEchoReply();

    std::unique_ptr<HostSession> session_;
    bool ready_ = false;
    std::string failure_;
    bool failureTaken_ = false;
    UINT_PTR timer_ = 0;
    uint32_t echoSeq_ = 0;
    DWORD watchStart_ = 0;
    DWORD lastEcho_ = 0;
    Stats stats_;
    std::thread pinger_;
    std::atomic<bool> pinging_{false};
    std::atomic<int> pings_{0};
    std::atomic<int> pingFailures_{0};
    std::atomic<DWORD> maxPingMs_{0};
    std::atomic<uint32_t> unexpected_{0};
};

// First line of a test that needs the good group. If the group could not
// start, the test that started it fails with the reason and every later one
// is skipped with it, rather than all failing for one cause.
#define HOSTILE_REQUIRE_GOOD_GROUP()                                                  \
    do {                                                                              \
        ::hostile::GoodGroup& hostileGood = ::hostile::GoodGroup::Get();              \
        if (!hostileGood.Ready()) {                                                   \
            if (hostileGood.TakeFailure()) FAIL() << hostileGood.Failure();           \
            GTEST_SKIP() << "the good group did not start: " << hostileGood.Failure(); \
        }                                                                             \
    } while (false)

// Prints one line of figures, collected for docs/reliability.md.
void Figure(const char* format, ...);

}  // namespace hostile
