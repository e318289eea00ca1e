// The mistakes users make, each with the result it must give: a refusal with
// its last-error code, or an event with its reason. Through the exports only,
// as an application sees the library; the worker roles are this executable
// relaunched by the library ("--child=ROLE" travels in the app config).
//
//   mistake                                   result
//   wrong or NULL exe name                    OnLaunchFailed(CreateProcessW's error)
//   worker on another channel id, or one
//     that never calls InitServerByCommandLine OnHandshakeTimeout(WL_STAGE_STARTING)
//   channel name whose IPC name cannot fit    false, ERROR_FILENAME_EXCED_RANGE
//   group id of 16777216 or more              NULL, ERROR_INVALID_PARAMETER
//   a worker that exits at once               OnWorkerLost(7) x5, then OnGaveUp(6, 7)
//   Send before the handshake                 false, ERROR_IO_PENDING (queued)
//   a worker line without a host              true, ERROR_BAD_ARGUMENTS, a log line
//   a short read                              IsSerializeFailed
//   int64_t, int8_t                           round trips on today's bytes
//   shutting down                             ...AndWait: the worker's Release ran
// The calls that must not compile are in CompileChecks.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Wait.h"
#include "workerlink.h"

namespace {

const unsigned int kChannel = 0;
const uint32_t kGroup = 3;
const wchar_t kSelfExe[] = L"errors_tests.exe";
const uint32_t kHelloID = 5001;
const uint32_t kQueryID = 5002;

// The shared wait (support/Wait.h) with this file's "eventually".
::testing::AssertionResult PumpUntil(const std::function<bool()>& done, DWORD limitMs = 60000) {
    return wltest::PumpUntil("the reported event", done, limitMs);
}

std::wstring EventName(const char* row) {
    return L"wl_errors_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::wstring(row, row + std::strlen(row));
}

// The value after "--event=" among the child's arguments.
std::wstring ArgEvent(int argc, wchar_t** argv) {
    const std::wstring key = L"--event=";
    for (int i = 0; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg.compare(0, key.size(), key) == 0) return arg.substr(key.size());
    }
    return std::wstring();
}

void Signal(const std::wstring& name) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr) return;
    SetEvent(event);
    CloseHandle(event);
}

class IntMessage : public IPCMessage {
public:
    IntMessage(uint32_t id, int32_t value) : id(id), value(value) {}
    bool Write(void* handle) override {
        WriteSerialize(handle, id);
        return WriteSerialize(handle, value);
    }
    uint32_t id;
    int32_t value;
};

// --- Worker roles -----------------------------------------------------------

struct WorkerSession {
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};
};

std::wstring releaseEvent;

void WL_CALL WorkerRelease(void* context) {
    delete static_cast<WorkerSession*>(context);
    Signal(releaseEvent);
}

// Leaves the host's query unanswered, so that its SendSync times out.
bool WL_CALL WorkerMessage(void* context, uint32_t messageID, void* stream) {
    return true;
}

ServerSessionCallbacks* WL_CALL WorkerFactory(ServerStubFuncs* funcs) {
    WorkerSession* session = new WorkerSession;
    session->funcs = funcs;
    session->callbacks.Release = WorkerRelease;
    session->callbacks.OnSessionMessage = WorkerMessage;
    session->callbacks.context = session;
    // Inside the factory the handshake is not complete: queued, not failed.
    IntMessage probe(kHelloID, 0);
    SetLastError(0);
    const bool sent = workerlink::Send(funcs, probe);
    IntMessage hello(kHelloID, !sent && GetLastError() == ERROR_IO_PENDING ? 1 : 0);
    workerlink::Send(funcs, hello);
    return &session->callbacks;
}

int RunWorker(unsigned int channelID, int argc, wchar_t** argv) {
    releaseEvent = ArgEvent(argc, argv);
    if (!CreateServerChannel("errw", channelID, WorkerFactory)) return 30;
    InitServerByCommandLine(channelID, GetCommandLineW());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyServerChannel(channelID);
    return 0;
}

WL_CHILD_MAIN(worker) {
    return RunWorker(kChannel, argc, argv);
}
// The usual slip: the worker's channel id differs from the host's.
WL_CHILD_MAIN(otherchannel) {
    return RunWorker(kChannel + 5, argc, argv);
}
// Never calls InitServerByCommandLine; the host ends it.
WL_CHILD_MAIN(silent) {
    Sleep(120000);
    return 0;
}
WL_CHILD_MAIN(exit7) {
    return 7;
}

// --- The host's side ----------------------------------------------------------

// What a stub reported, with the thread each event ran on.
struct Reports {
    std::vector<std::string> events;
    uint32_t launchError = 0;
    uint32_t stage = 0;
    uint32_t waited = 0;
    uint32_t losses = 0;
    uint32_t exitCode = 0;
    int hello = -1;
    DWORD wrongThread = 0;
    DWORD channelThread = GetCurrentThreadId();

    void Note(const char* event) {
        events.push_back(event);
        if (GetCurrentThreadId() != channelThread) wrongThread = GetCurrentThreadId();
    }
};

void WL_CALL OnLaunchFailed(void* context, uint32_t error) {
    Reports* r = static_cast<Reports*>(context);
    r->Note("OnLaunchFailed");
    r->launchError = error;
}
void WL_CALL OnHandshakeTimeout(void* context, uint32_t stage, uint32_t waited) {
    Reports* r = static_cast<Reports*>(context);
    r->Note("OnHandshakeTimeout");
    r->stage = stage;
    r->waited = waited;
}
void WL_CALL OnWorkerLost(void* context, uint32_t exitCode) {
    Reports* r = static_cast<Reports*>(context);
    r->Note("OnWorkerLost");
    r->exitCode = exitCode;
}
void WL_CALL OnGaveUp(void* context, uint32_t losses, uint32_t exitCode) {
    Reports* r = static_cast<Reports*>(context);
    r->Note("OnGaveUp");
    r->losses = losses;
    r->exitCode = exitCode;
}
bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream) {
    Reports* r = static_cast<Reports*>(context);
    int32_t value = -1;
    ReadSerialize(stream, value);
    if (messageID == kHelloID && !IsSerializeFailed(stream)) r->hello = value;
    return true;
}

void WL_CALL CaptureLine(void* context, const char* line) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

bool Logged(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A host channel and one stub with events, torn down at the end.
class HostFixture {
public:
    explicit HostFixture(const char* row) : eventName(EventName(row)) {
        released = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
        callbacks.OnSessionMessage = OnSessionMessage;
        callbacks.context = &reports;
        events.size = sizeof events;
        events.context = &reports;
        events.OnLaunchFailed = OnLaunchFailed;
        events.OnHandshakeTimeout = OnHandshakeTimeout;
        events.OnWorkerLost = OnWorkerLost;
        events.OnGaveUp = OnGaveUp;
        SetDebugLogCallback(CaptureLine, &lines);
    }
    ~HostFixture() {
        if (funcs != nullptr) DestroyClientStub(funcs);
        DestroyClientChannel(kChannel);
        SetDebugLogCallback(nullptr, nullptr);
        SetServerAppConfig(L"");
        CloseHandle(released);
    }

    // The stub's worker runs `role` (an empty role: no worker config).
    bool Start(const wchar_t* exeName, const char* role) {
        std::wstring config;
        if (role[0] != '\0')
            config = L"--child=" + std::wstring(role, role + std::strlen(role)) + L" --event=" +
                     eventName;
        SetServerAppConfig(config.c_str());
        if (!CreateClientChannel("errh", kChannel)) return false;
        funcs = CreateClientStub(kChannel, &callbacks, kGroup, nullptr, exeName, L"errors");
        return funcs != nullptr && SetClientStubEvents(funcs, &events);
    }
    bool Reported(const char* event) const {
        for (const std::string& e : reports.events)
            if (e == event) return true;
        return false;
    }

    std::wstring eventName;
    HANDLE released = nullptr;
    Reports reports;
    ClientStubCallbacks callbacks = {};
    ClientStubEvents events = {};
    ClientStubFuncs* funcs = nullptr;
    std::vector<std::string> lines;
};

// --- Refused at the call --------------------------------------------------------

struct Refusal {
    const char* mistake;
    std::function<bool()> call;  // true when the call succeeded
    DWORD error;                 // the last error after the refusal
};

void ExpectRefusals(const std::vector<Refusal>& rows) {
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.mistake);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(row.error, GetLastError());
    }
}

TEST(ErrorsTest, ChannelCallsRefuseWhatCannotWorkWithTheirLastError) {
    // name + "_" + the pid in decimal must stay within 35 characters.
    const size_t digits = std::to_string(GetCurrentProcessId()).size();
    const std::string longName(WL_MAX_IPC_NAME - digits, 'n');
    ExpectRefusals(
        {{"a name whose IPC name cannot fit",
          [&] { return CreateClientChannel(longName.c_str(), 2); }, ERROR_FILENAME_EXCED_RANGE}});
    // One character less fits.
    ASSERT_TRUE(CreateServerChannel(longName.substr(1).c_str(), 1, WorkerFactory));
    ExpectRefusals({
        {"a NULL name", [] { return CreateClientChannel(nullptr, 2); }, ERROR_INVALID_PARAMETER},
        {"channel id 64", [] { return CreateClientChannel("errh", 64); }, ERROR_INVALID_PARAMETER},
        {"a taken slot", [] { return CreateClientChannel("errh", 1); }, ERROR_ALREADY_EXISTS},
        {"destroying an empty slot", [] { return DestroyClientChannel(9); }, ERROR_NOT_FOUND},
        {"start-up of an empty slot", [] { return InitServerByCommandLine(9, L"x"); },
         ERROR_NOT_FOUND},
        {"a NULL app config", [] { return SetServerAppConfig(nullptr); }, ERROR_INVALID_PARAMETER},
        {"waiting on an empty slot", [] { return DestroyClientChannelAndWait(9, 0); },
         ERROR_NOT_FOUND},
        {"waiting on a worker channel", [] { return DestroyClientChannelAndWait(1, 0); },
         ERROR_NOT_FOUND},
    });
    // Once the process's IPC instance is named, a later channel's name is
    // not part of it and cannot be too long.
    EXPECT_TRUE(CreateClientChannel(longName.c_str(), 2));
    ExpectRefusals({{"start-up of a host channel", [] { return InitServerByCommandLine(2, L"x"); },
                     ERROR_NOT_SUPPORTED}});
    EXPECT_TRUE(DestroyClientChannel(2));
    // 65536 is cut to its low 16 bits: channel 0, as documented.
    EXPECT_TRUE(CreateClientChannel("errh", 65536));
    EXPECT_TRUE(DestroyClientChannel(0));
    EXPECT_TRUE(DestroyServerChannel(1));
}

TEST(ErrorsTest, WorkerStartUpWithoutAHostIsTrueButSaysWhy) {
    std::vector<std::string> lines;
    SetDebugLogCallback(CaptureLine, &lines);
    ASSERT_TRUE(CreateServerChannel("errs", 1, WorkerFactory));
    struct Row {
        const wchar_t* commandLine;
        DWORD error;
        const char* logged;
    } rows[] = {
        {L"worker.exe", ERROR_BAD_ARGUMENTS, "no sid= on the command line"},
        {L"worker.exe sid=16777216 groupid=2", ERROR_BAD_ARGUMENTS, "no destipc= on the command"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.logged);
        lines.clear();
        SetLastError(0xdeadbeef);
        EXPECT_TRUE(InitServerByCommandLine(1, row.commandLine));
        EXPECT_EQ(row.error, GetLastError());
        EXPECT_TRUE(Logged(lines, row.logged));
    }
    SetDebugLogCallback(nullptr, nullptr);
    EXPECT_TRUE(DestroyServerChannel(1));
}

TEST(ErrorsTest, StubCallsRefuseWhatCannotWorkWithTheirLastError) {
    ClientStubCallbacks callbacks = {};
    ASSERT_TRUE(CreateClientChannel("errh", kChannel));
    // No worker is ever started for this stub: its handshake stays pending.
    ClientStubFuncs* view =
        CreateClientStub(kChannel, &callbacks, kGroup, nullptr, L"no-such-worker.exe", nullptr);
    ASSERT_NE(nullptr, view);
    ClientStubFuncs* quiet = CreateClientStub(kChannel, nullptr, kGroup, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, quiet);
    IntMessage message(kHelloID, 1);
    void* reply = CreateSerialize();
    ClientStubEvents shortEvents = {};
    shortEvents.size = 4;
    RECT dest = {0, 0, 10, 10};
    ClientStubFuncs gone = *view;
    gone.context = nullptr;
    ClientStubFuncs* null = nullptr;
    ClientStubFuncs* other = reinterpret_cast<ClientStubFuncs*>(1);

    ExpectRefusals({
        {"group id 16777216",
         [&] {
             return CreateClientStub(kChannel, &callbacks, 16777216, nullptr, kSelfExe, nullptr) !=
                    nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"a stub on a channel that does not exist",
         [&] {
             return CreateClientStub(7, &callbacks, kGroup, nullptr, kSelfExe, nullptr) != nullptr;
         },
         ERROR_NOT_FOUND},
        {"a stub made on another thread than the channel's",
         [&] {
             DWORD error = 0;
             std::thread t([&] {
                 other = CreateClientStub(kChannel, &callbacks, kGroup, nullptr, kSelfExe, nullptr);
                 error = GetLastError();  // the calling thread's own
             });
             t.join();
             SetLastError(error);
             return other != nullptr;
         },
         ERROR_INVALID_THREAD_ID},
        {"Send before the handshake: queued, not failed",
         [&] { return workerlink::Send(view, message); }, ERROR_IO_PENDING},
        {"Send of a NULL message", [&] { return view->Send(view->context, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"SendSync before the handshake",
         [&] { return workerlink::SendSync(view, message, 100, reply); }, ERROR_NOT_READY},
        {"Respond before the handshake", [&] { return workerlink::Respond(view, reply); },
         ERROR_NOT_READY},
        {"a table whose stub is gone",
         [&] { return gone.Send(gone.context, WlMessageArg(&message)); }, ERROR_INVALID_HANDLE},
        {"a helper given no table", [&] { return workerlink::Send(null, message); },
         ERROR_INVALID_HANDLE},
        {"Draw on a stub without callbacks",
         [&] { return quiet->Draw(quiet->context, nullptr, &dest); }, ERROR_INVALID_STATE},
        {"Draw without a destination", [&] { return view->Draw(view->context, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"events of a size that holds no callback",
         [&] { return SetClientStubEvents(view, &shortEvents); }, ERROR_INVALID_PARAMETER},
        {"events for no stub", [&] { return SetClientStubEvents(nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"waiting for no stub", [&] { return DestroyClientStubAndWait(nullptr, 0); },
         ERROR_INVALID_HANDLE},
        {"waiting for a worker that another stub keeps",
         [&] {
             return DestroyClientStubAndWait(
                 CreateClientStub(kChannel, &callbacks, kGroup, nullptr, nullptr, nullptr), 0);
         },
         ERROR_BUSY},
    });
    DestroySerialize(reply);
    DestroyClientStub(quiet);
    DestroyClientStub(view);
    EXPECT_TRUE(DestroyClientChannel(kChannel));
}

TEST(ErrorsTest, StreamsSayWhenTheyFailedAndCarrySignedValues) {
    void* stream = CreateSerialize();
    ASSERT_NE(nullptr, stream);
    const long long big = -5;
    const signed char small = -3;
    EXPECT_TRUE(WriteSerialize(stream, big));
    EXPECT_TRUE(WriteSerialize(stream, small));
    EXPECT_FALSE(IsSerializeFailed(stream));

    // The signed 64-bit value is the unsigned writer's 8 bytes; the int8 is
    // the 4 bytes that its promotion to int has always written.
    unsigned __int64 bits = 0;
    EXPECT_TRUE(ReadSerialize(stream, bits));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFBull, bits);
    signed char back = 0;
    EXPECT_TRUE(ReadSerialize(stream, back));
    EXPECT_EQ(small, back);
    EXPECT_FALSE(IsSerializeFailed(stream));

    long long past = 42;
    EXPECT_TRUE(ReadSerialize(stream, past));  // a short read: true, as ever
    EXPECT_EQ(42, past);
    EXPECT_TRUE(IsSerializeFailed(stream));
    DestroySerialize(stream);

    void* again = CreateSerialize();
    WriteSerialize(again, big);
    long long read = 0;
    ReadSerialize(again, read);
    EXPECT_EQ(big, read);
    DestroySerialize(again);

    ExpectRefusals({
        {"a read of a NULL stream",
         [] {
             int v = 0;
             return ReadSerialize(nullptr, v);
         },
         ERROR_INVALID_HANDLE},
        {"a write to a NULL stream", [] { return WriteSerialize(nullptr, 1.0); },
         ERROR_INVALID_HANDLE},
    });
    SetLastError(0);
    EXPECT_TRUE(IsSerializeFailed(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// --- Reported as events -----------------------------------------------------------

TEST(ErrorsTest, AWorkerThatCannotBeLaunchedIsReportedWithTheCreateProcessError) {
    struct Row {
        const wchar_t* exeName;
        DWORD error;  // 0: any error
    } rows[] = {{L"no-such-worker.exe", ERROR_FILE_NOT_FOUND}, {nullptr, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.exeName != nullptr ? "a wrong exe name" : "no exe name");
        HostFixture host("launch");
        ASSERT_TRUE(host.Start(row.exeName, ""));
        ASSERT_TRUE(PumpUntil([&] { return host.Reported("OnLaunchFailed"); }));
        if (row.error != 0)
            EXPECT_EQ(row.error, host.reports.launchError);
        else
            EXPECT_NE(0u, host.reports.launchError);
        EXPECT_TRUE(Logged(host.lines, "the worker could not be started"));
        EXPECT_EQ(0u, host.reports.wrongThread);
    }
}

TEST(ErrorsTest, AHandshakeThatDoesNotCompleteIsReportedWithHowFarItGot) {
    struct Row {
        const char* role;
        uint32_t stage;
    } rows[] = {
        {"silent", WL_STAGE_STARTING},        // never calls InitServerByCommandLine
        {"otherchannel", WL_STAGE_STARTING},  // reports from another channel id
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.role);
        HostFixture host(row.role);
        ASSERT_TRUE(host.Start(kSelfExe, row.role));
        // Once the worker's process is reported, the watch restarts with a
        // short time-out, so that the stage does not depend on how long the
        // launch took.
        ASSERT_TRUE(PumpUntil(
            [&] { return Logged(host.lines, "IPCChannelClient::OnCreateProcessFinished()"); }));
        host.events.handshakeTimeout = 500;
        ASSERT_TRUE(SetClientStubEvents(host.funcs, &host.events));
        ASSERT_TRUE(PumpUntil([&] { return host.Reported("OnHandshakeTimeout"); }));
        EXPECT_EQ(row.stage, host.reports.stage);
        EXPECT_EQ(500u, host.reports.waited);
        EXPECT_TRUE(Logged(host.lines, "IPCChannelClient::OnHandshakeTimeout()"));
        EXPECT_EQ(0u, host.reports.wrongThread);
    }
}

TEST(ErrorsTest, AStubThatGivesUpReconnectingSaysSoWithTheExitCode) {
    HostFixture host("exit7");
    ASSERT_TRUE(host.Start(kSelfExe, "exit7"));
    ASSERT_TRUE(PumpUntil([&] { return host.Reported("OnGaveUp"); }));
    EXPECT_EQ(WL_MAX_RECONNECTS + 1, host.reports.losses);
    EXPECT_EQ(7u, host.reports.exitCode);
    // Each loss that was relaunched said so first, with the same exit code.
    std::vector<std::string> expected(WL_MAX_RECONNECTS, "OnWorkerLost");
    expected.push_back("OnGaveUp");
    EXPECT_EQ(expected, host.reports.events);
    EXPECT_TRUE(Logged(host.lines, "no more reconnects"));
    EXPECT_EQ(0u, host.reports.wrongThread);
}

// --- A clean end ----------------------------------------------------------------

TEST(ErrorsTest, AChannelOrStubEndsCleanlyAfterItsWorkersOwnCleanUp) {
    struct Row {
        const char* how;
        std::function<bool(HostFixture&)> end;
    } rows[] = {
        {"DestroyClientChannelAndWait",
         [](HostFixture&) { return DestroyClientChannelAndWait(kChannel, 30000); }},
        {"DestroyClientStubAndWait",
         [](HostFixture& host) {
             ClientStubFuncs* funcs = host.funcs;
             host.funcs = nullptr;
             return DestroyClientStubAndWait(funcs, 30000);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        HostFixture host("clean");
        ASSERT_TRUE(host.Start(kSelfExe, "worker"));
        ASSERT_TRUE(PumpUntil([&] {
            return host.reports.hello >= 0 &&
                   Logged(host.lines, "SessionHandler::OnInitSessionComplete()");
        }));
        // The worker's Send from inside its factory was queued, not failed.
        EXPECT_EQ(1, host.reports.hello);

        IntMessage query(kQueryID, 0);
        void* reply = CreateSerialize();
        SetLastError(0);
        EXPECT_FALSE(workerlink::SendSync(host.funcs, query, 200, reply));
        EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
        DestroySerialize(reply);
        IntMessage hello(kHelloID, 2);
        EXPECT_TRUE(workerlink::Send(host.funcs, hello));

        EXPECT_TRUE(row.end(host));
        // The worker's Release ran before its process ended.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.released, 0));
    }
}

}  // namespace
