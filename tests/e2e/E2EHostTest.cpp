// End to end across real processes: this host launches e2e_worker.exe through
// the library's own launch, with the real command line, and the two talk
// through TrelmIPC.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "E2EProtocol.h"
#include "GroupTestSupport.h"
#include "manager/ChannelManager.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"
#include "support/ChildProcess.h"
#include "support/PeerBuild.h"

using grouptest::AddClient;
using grouptest::HostHandler;
using grouptest::LiveChildren;
using grouptest::LogCapture;
using grouptest::ProbeClient;
using grouptest::PumpFor;
using grouptest::PumpUntil;
using grouptest::SlotGuard;
using grouptest::UniqueName;
using grouptest::WaitNoChildren;
using wltest::WorkerBuild;

namespace {

// Host and worker open the same channel id; the worker takes it from
// "--channel=" in the configuration.
enum : uint16_t {
    // The literals "--channel=1" to "--channel=3" in the tests below repeat these values, so a
    // reordered or inserted entry means changing those strings too; otherwise host and worker open
    // different channels.
    kTrafficChannel = 1,
    kRelaunchChannel,
    kQuitChannel,
};

// A launch and its handshake: "eventually" on a loaded machine, not a speed.
const DWORD kStartTimeout = 60000;

// A message as OnMessage logged it. `values` is filled for kDouble and for the plain integer
// messages; for kHello and the two ValueSet messages it stays empty.
struct Received {
    int32_t id;
    std::vector<int32_t> values;
    bool initialized;  // the host handler's state when it arrived
};

// One host-side session and what it saw of its worker.
class HostSession {
public:
    // The callbacks capture `this` and `channel`, so the session must stay at its address and the
    // channel must outlive any loss that is still to be handled. `build` picks the worker
    // executable.
    HostSession(ProbeClient* channel, uint16_t channelID, uint32_t groupID,
                const wchar_t* loadName, WorkerBuild build = WorkerBuild::Same)
        : exe(wltest::WorkerExe(build, e2e::kWorkerExe)),
          handler(channelID, groupID, loadName, exe.c_str(), e2e::kAppName) {
        handler.onMessage = [this](uint32_t id, wl::SerializeStream& s) { return OnMessage(id, s); };
        // As a host stub with automatic reconnection.
        handler.onPeerLost = [this, channel](HostHandler* h) {
            ++lost;
            channel->CreateSession(h);
        };
    }

    // The result is SendRequest's own. False does not mean the message is lost: before the
    // handshake the traffic test gets false for pings 1 and 2 and still receives both echoes
    // later.
    bool Send(int32_t id, std::initializer_list<int32_t> values) {
        e2e::IntsMessage message(id, values);
        return handler.SendRequest(&message);
    }
    // Joins the integers of all messages with this id in order of arrival, which hides where one
    // message ends: two echoes of 1 and 2 give {1, 2}, and one kDoubled gives {42, 1}.
    std::vector<int32_t> Values(int32_t id) const {
        std::vector<int32_t> all;
        for (const Received& r : received)
            if (r.id == id) all.insert(all.end(), r.values.begin(), r.values.end());
        return all;
    }
    // Counts messages, not integers, so a kDoubled with its two values counts once.
    size_t CountOf(int32_t id) const {
        size_t n = 0;
        for (const Received& r : received) n += r.id == id ? 1 : 0;
        return n;
    }

    // Must stay declared before `handler`: members are initialized in declaration order, and the
    // handler's constructor is given exe.c_str().
    const std::wstring exe;
    HostHandler handler;
    std::vector<Received> received;
    // Null until kValuesReturned arrives, which is what the traffic test polls for.
    std::unique_ptr<e2e::ValueSet> returnedValues;
    bool valuesRequestOk = false;
    // This and the other kHello fields are overwritten by each greeting, so after a relaunch they
    // describe the new worker.
    int32_t pid = 0;
    int32_t bits = 0;
    std::wstring commandLine;
    uint32_t startupFlags = 0;
    // Starts at -1 because SW_HIDE is 0; a greeting that never came cannot pass for a hidden
    // window.
    int32_t showWindow = -1;
    int lost = 0;

private:
    // The id has already been taken off the stream, so each case reads only the body, in the order
    // in which the matching message class in E2EProtocol.h writes it.
    bool OnMessage(uint32_t id, wl::SerializeStream& stream) {
        void* h = stream.AsHandle();
        Received r = {static_cast<int32_t>(id), {}, handler.IsInitialized()};
        switch (id) {
        case e2e::kHello:
            ReadSerialize(h, pid);
            ReadSerialize(h, commandLine);
            ReadSerialize(h, startupFlags);
            ReadSerialize(h, showWindow);
            ReadSerialize(h, bits);
            break;
        // The worker is waiting in a synchronous request, so the answer goes out from inside the
        // handler, tagged with the serial of the request being handled. For 21 the body holds 42.
        case e2e::kDouble: {
            int32_t x = 0;
            ReadSerialize(h, x);
            r.values.push_back(x);
            wl::SerializeStream body;
            wl::WriteInt32(body, 2 * x);
            handler.SendResponse(&body, handler.GetRequestSerial());
            break;
        }
        // Decodes the set and encodes it anew instead of passing the bytes back, so the round trip
        // covers the host's reader and its writer.
        case e2e::kValuesToHost: {
            e2e::ValueSet values;
            values.Read(h);
            wl::SerializeStream body;
            values.Write(body.AsHandle());
            handler.SendResponse(&body, handler.GetRequestSerial());
            break;
        }
        case e2e::kValuesReturned:
            ReadSerialize(h, valuesRequestOk);
            returnedValues.reset(new e2e::ValueSet());
            returnedValues->Read(h);
            break;
        // kNote, kEcho and kDoubled carry nothing but 32-bit integers, so the body is read in
        // steps of four bytes until fewer than four remain.
        default:
            while (stream.GetRemaining() >= 4) r.values.push_back(wl::ReadInt32(stream));
            break;
        }
        // Added last, so once CountOf(kHello) has gone up, `pid`, `bits` and the rest already hold
        // that greeting.
        received.push_back(r);
        return true;
    }
};

// For group 1 on channel 1 without a load name this gives the quoted exe path, then app="E2E"
// --channel=1 destipc="NAME" sid=16777216 groupid=1. The host name is widened char by char, which
// is right only for ASCII names.
std::wstring ExpectedCommandLine(const std::wstring& exe, const std::string& hostName,
                                 const wchar_t* loadName, uint16_t channelID, uint32_t groupID) {
    std::wstring line = L"\"" + wltest::SelfDir() + exe + L"\"";
    // A null name leaves out the whole switch, not just its value.
    if (loadName != nullptr) line += L" /load " + std::wstring(loadName);
    line += L" app=\"" + std::wstring(e2e::kAppName) + L"\" --channel=" +
            std::to_wstring(channelID) + L" destipc=\"" +
            std::wstring(hostName.begin(), hostName.end()) +
            L"\" sid=16777216 groupid=" + std::to_wstring(groupID);
    return line;
}

::testing::AssertionResult AllInitialized(const std::vector<HostSession*>& sessions) {
    // Counts all sessions instead of stopping at the first unready one, so a time-out can report,
    // say, 2 of 3 initialized.
    size_t done = 0;
    for (HostSession* s : sessions)
        if (s->handler.IsInitialized()) ++done;
    if (done == sessions.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done << " of " << sessions.size()
                                         << " sessions initialized, "
                                         << LiveChildren(e2e::kWorkerExe).size()
                                         << " workers running";
}

// The rights cover what the tests do with the handle: wait on it, read the exit code and terminate
// the process. The caller closes it; null means the process could not be opened.
HANDLE OpenWorker(int32_t pid) {
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                       static_cast<DWORD>(pid));
}

// Tells only whether the value names some open handle in this process. Windows may reuse a closed
// value, so check soon after the expected close.
bool HandleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

// Each case runs with a worker from this build and with one from the other
// architecture's build (a 64-bit host with a 32-bit worker, or the reverse).
// The traffic case keeps group 1 on this build's worker, so that one host
// talks to both widths at once.
class EndToEnd : public testing::TestWithParam<WorkerBuild> {
protected:
    void SetUp() override {
        WL_SKIP_WITHOUT_PEER(GetParam());
        // The tests compare the number of running workers with exact figures, so one left over
        // from an earlier case would falsify them.
        ASSERT_TRUE(LiveChildren(e2e::kWorkerExe).empty());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp has skipped the case.
        if (!IsSkipped()) {
            EXPECT_TRUE(WaitNoChildren(10000, e2e::kWorkerExe));
        }
    }
    int Bits() const { return wltest::WorkerBits(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Builds, EndToEnd, testing::Values(WorkerBuild::Same, WorkerBuild::Peer),
                         [](const testing::TestParamInfo<WorkerBuild>& info) {
                             return std::string(wltest::BuildName(info.param));
                         });

TEST_P(EndToEnd, HandshakesAndTrafficInTwoGroups) {
    SetServerAppConfig(L"--channel=1");
    SlotGuard slot(kTrafficChannel);
    ProbeClient* channel = AddClient(kTrafficChannel, UniqueName("eh"));
    ASSERT_NE(nullptr, channel);
    // Three sessions but two groups: `a` and `b` share one worker, and `c` gets its own, with a
    // load name and the build under test.
    HostSession a(channel, kTrafficChannel, 1, nullptr);
    HostSession b(channel, kTrafficChannel, 1, nullptr);
    HostSession c(channel, kTrafficChannel, 2, L"plugin.dll", GetParam());
    const std::vector<HostSession*> all = {&a, &b, &c};
    for (HostSession* s : all) ASSERT_TRUE(channel->CreateSession(&s->handler));

    // Queued until the handshake, then delivered in order.
    EXPECT_FALSE(a.Send(e2e::kPing, {1}));
    EXPECT_FALSE(a.Send(e2e::kPing, {2}));
    ASSERT_TRUE(wltest::PumpUntil("every handshake", [&] { return AllInitialized(all); },
                                  kStartTimeout));
    EXPECT_EQ(2u, LiveChildren(e2e::kWorkerExe).size());

    // What the worker queued in its factory came in before its 4137.
    for (HostSession* s : all) {
        // Fatal on purpose, since the checks below index the first three entries.
        ASSERT_GE(s->received.size(), 3u);
        EXPECT_EQ(e2e::kHello, s->received[0].id);
        EXPECT_EQ(e2e::kNote, s->received[1].id);
        EXPECT_EQ(e2e::kNote, s->received[2].id);
        EXPECT_EQ((std::vector<int32_t>{1, 2}), s->Values(e2e::kNote));
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->received[i].initialized);
        // Started hidden, with the command line exactly as built.
        EXPECT_TRUE(s->startupFlags & STARTF_USESHOWWINDOW);
        EXPECT_EQ(SW_HIDE, s->showWindow);
    }
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_NE(a.pid, c.pid);
    EXPECT_EQ(wltest::kSelfBits, a.bits);
    EXPECT_EQ(Bits(), c.bits);
    EXPECT_EQ(ExpectedCommandLine(a.exe, channel->GetIPCName(), nullptr, kTrafficChannel, 1),
              a.commandLine);
    EXPECT_EQ(ExpectedCommandLine(c.exe, channel->GetIPCName(), L"plugin.dll", kTrafficChannel, 2),
              c.commandLine);
    EXPECT_EQ(wl::ProcessState::Ready, channel->State(1));
    EXPECT_EQ(wl::ProcessState::Ready, channel->State(2));

    // Immediate one-way requests follow the queued ones, in order.
    EXPECT_TRUE(a.Send(e2e::kPing, {3}));
    EXPECT_TRUE(a.Send(e2e::kPing, {4}));
    EXPECT_TRUE(c.Send(e2e::kPing, {7}));
    // Four echoes for `a` are the two queued pings plus the two immediate ones.
    ASSERT_TRUE(WL_PUMP_UNTIL(a.CountOf(e2e::kEcho) == 4 && c.CountOf(e2e::kEcho) == 1, 5000));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), a.Values(e2e::kEcho));
    // `b` shares its worker with `a`, so this shows that echoes go to the session that sent the
    // ping and not to the whole group.
    EXPECT_EQ(0u, b.CountOf(e2e::kEcho));

    // Synchronous, host to worker.
    e2e::IntsMessage add(e2e::kAdd, {20, 22});
    wl::SerializeStream reply;
    ASSERT_TRUE(c.handler.SendRequestSync(&add, 5000, &reply));
    EXPECT_EQ(42, wl::ReadInt32(reply));

    // Synchronous, worker to host, answered from the host's handler.
    EXPECT_TRUE(b.Send(e2e::kAskHost, {21}));
    // The host must pump here: the worker's nested kDouble(21) is answered by OnMessage, and only
    // then can the worker send kDoubled with 42 and 1 for success.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1u, b.CountOf(e2e::kDoubled), 5000));
    EXPECT_EQ((std::vector<int32_t>{21}), b.Values(e2e::kDouble));
    EXPECT_EQ((std::vector<int32_t>{42, 1}), b.Values(e2e::kDoubled));

    // COM values, strings and arrays, synchronously both ways, with the
    // worker of the other group.
    e2e::ValueSet sample;
    sample.FillSample();
    e2e::ValuesMessage values(e2e::kValues, sample);
    wl::SerializeStream valuesReply;
    ASSERT_TRUE(c.handler.SendRequestSync(&values, 5000, &valuesReply));
    e2e::ValueSet back;
    back.Read(valuesReply.AsHandle());
    EXPECT_FALSE(valuesReply.IsFailed());
    // Bytes left over would mean that the two sides disagree about the size of some value, even if
    // the fields read so far look right.
    EXPECT_EQ(0, valuesReply.GetRemaining());
    EXPECT_EQ("", back.CheckSample());
    e2e::ValuesMessage askValues(e2e::kAskValues, sample);
    ASSERT_TRUE(c.handler.SendRequest(&askValues));
    ASSERT_TRUE(WL_PUMP_UNTIL(c.returnedValues != nullptr, 5000));
    EXPECT_TRUE(c.valuesRequestOk);
    EXPECT_EQ("", c.returnedValues->CheckSample());

    // Destroying the host channel ends both workers.
    wl::ChannelManager::Instance().DestroyChannel(kTrafficChannel);
    EXPECT_TRUE(WaitNoChildren(5000, e2e::kWorkerExe));
}

TEST_P(EndToEnd, AKilledWorkerIsReportedAndRelaunchedOnce) {
    SetServerAppConfig(L"--channel=2");
    SlotGuard slot(kRelaunchChannel);
    ProbeClient* channel = AddClient(kRelaunchChannel, UniqueName("eh"));
    ASSERT_NE(nullptr, channel);
    HostSession a(channel, kRelaunchChannel, 1, nullptr, GetParam());
    HostSession b(channel, kRelaunchChannel, 1, nullptr, GetParam());
    HostSession other(channel, kRelaunchChannel, 2, nullptr);
    const std::vector<HostSession*> all = {&a, &b, &other};
    for (HostSession* s : all) ASSERT_TRUE(channel->CreateSession(&s->handler));
    ASSERT_TRUE(wltest::PumpUntil("every handshake", [&] { return AllInitialized(all); },
                                  kStartTimeout));

    const int32_t firstPid = a.pid;
    HANDLE first = OpenWorker(firstPid);
    ASSERT_NE(nullptr, first);
    LogCapture log;
    ASSERT_TRUE(TerminateProcess(first, 1));
    WaitForSingleObject(first, 5000);
    CloseHandle(first);

    ASSERT_TRUE(WL_PUMP_UNTIL(a.lost == 1 && b.lost == 1, 5000));
    ASSERT_TRUE(WL_PUMP_UNTIL(a.CountOf(e2e::kHello) == 2 && b.CountOf(e2e::kHello) == 2 &&
                                  static_cast<bool>(AllInitialized(all)),
                              kStartTimeout));
    EXPECT_NE(firstPid, a.pid);
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(Bits(), a.bits);
    EXPECT_EQ(0, other.lost);
    EXPECT_EQ(
        1, log.Count("IPCChannelClient::CreateSession()  the group's first session. groupID is 1"));
    EXPECT_EQ(2u, LiveChildren(e2e::kWorkerExe).size());

    // The new worker serves the old sessions.
    EXPECT_TRUE(a.Send(e2e::kPing, {9}));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1u, a.CountOf(e2e::kEcho), 5000));
    EXPECT_EQ(std::vector<int32_t>{9}, a.Values(e2e::kEcho));
}

// The one test that waits the real delays: 5000 ms to the quit request, and
// 5000 ms more to the kill timer.
TEST_P(EndToEnd, AnIdleWorkerIsAskedToQuitAndItsHandleClosed) {
    SetServerAppConfig(L"--channel=3");
    SlotGuard slot(kQuitChannel);
    ProbeClient* channel = AddClient(kQuitChannel, UniqueName("eh"));
    ASSERT_NE(nullptr, channel);
    HostSession a(channel, kQuitChannel, 1, nullptr, GetParam());
    ASSERT_TRUE(channel->CreateSession(&a.handler));
    ASSERT_TRUE(WL_PUMP_UNTIL(a.handler.IsInitialized(), kStartTimeout));
    EXPECT_EQ(Bits(), a.bits);
    ASSERT_TRUE(WL_PUMP_UNTIL(wl::IsLiveHandle(channel->Process(1)), 5000));
    const HANDLE held = channel->Process(1);
    HANDLE worker = OpenWorker(a.pid);
    ASSERT_NE(nullptr, worker);

    LogCapture log;
    const std::string quitLine =
        "IPCChannelClient  the idle worker was asked to quit. groupID is 1";
    a.handler.EndSession();
    const DWORD start = GetTickCount();

    PumpFor(4000);
    EXPECT_EQ(0, log.Count(quitLine));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(worker, 0));

    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1, log.Count(quitLine), 10000));
    EXPECT_GE(GetTickCount() - start, 4900u);
    EXPECT_EQ(INVALID_HANDLE_VALUE, channel->Process(1));
    EXPECT_EQ(wl::ProcessState::Idle, channel->State(1));

    // It quits by itself; the host still holds its handle for the kill timer.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, 0), 10000));
    DWORD exitCode = 0;
    GetExitCodeProcess(worker, &exitCode);
    EXPECT_EQ(static_cast<DWORD>(e2e::kWorkerQuitExitCode), exitCode);
    EXPECT_EQ(1u, channel->GetPendingKillCount());
    EXPECT_TRUE(HandleIsOpen(held));

    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(0u, channel->GetPendingKillCount(), 15000));
    EXPECT_GE(GetTickCount() - start, 9900u);
    EXPECT_FALSE(HandleIsOpen(held));
    CloseHandle(worker);
}

}  // namespace
