// The listener-thread delivery (SetChannelDelivery) as an application meets
// it, across real processes: which thread runs each callback, each session's
// order under many senders, a callback that blocks beside a second channel,
// a stub destroyed while the listener is inside it, and the refusals.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeliveryProtocol.h"
#include "support/UniqueName.h"
#include "support/Wait.h"
#include "workerlink/channel.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

namespace {

// A launch and its handshake: "eventually" on a loaded machine, not a speed.
constexpr DWORD kStartMs = 60000;
constexpr DWORD kTrafficMs = 60000;
// OnBitmapSize, in the event list.
constexpr int32_t kBitmapEvent = -1;

struct Event {
    int32_t id;
    int32_t value;
    bool onWindowThread;
};

// One host stub that records what arrives, from whichever thread.
class Stub {
public:
    Stub(unsigned channelID, uint32_t groupID) : windowThread_(GetCurrentThreadId()) {
        callbacks_ = {};
        callbacks_.OnSessionMessage = &Stub::OnSessionMessage;
        callbacks_.OnBitmapSize = &Stub::OnBitmapSize;
        callbacks_.context = this;
        funcs = CreateClientStub(channelID, &callbacks_, groupID, nullptr, delivery::kWorkerExe,
                                 nullptr);
    }
    ~Stub() { Destroy(); }
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    void Destroy() {
        if (funcs != nullptr) DestroyClientStub(funcs);
        funcs = nullptr;
    }

    bool Send(int32_t id, std::initializer_list<int32_t> values) {
        delivery::IntsMessage message(id, values);
        return funcs->Send(funcs->context, WL_MESSAGE_ARG(&message));
    }
    // A synchronous request; its answer's values in `answer`.
    bool Ask(int32_t id, size_t count, std::vector<int32_t>* answer, DWORD waitMs = 10000) {
        delivery::IntsMessage message(id, {});
        void* reply = CreateSerialize();
        const bool ok = funcs->SendSync(funcs->context, WL_MESSAGE_ARG(&message), waitMs, reply);
        answer->assign(count, -1);
        for (size_t i = 0; ok && i < count; ++i) ReadSerialize(reply, (*answer)[i]);
        DestroySerialize(reply);
        return ok;
    }
    // Once the worker has said hello, until the handshake lets a synchronous
    // request through.
    ::testing::AssertionResult WaitReady() {
        std::vector<int32_t> answer;
        return wltest::PumpUntil(
            "the worker's hello and a first answer",
            [&] { return Count(delivery::kHello) > 0 && Ask(delivery::kWhere, 2, &answer, 2000); },
            kStartMs);
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    size_t Count(int32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const Event& e : events_) n += e.id == id ? 1 : 0;
        return n;
    }

    ClientStubFuncs* funcs = nullptr;
    // Called on the callback's thread after the message has been recorded.
    std::function<void(uint32_t id)> onMessage;

private:
    static bool WL_CALL OnSessionMessage(void* context, uint32_t id, void* stream) {
        Stub* self = static_cast<Stub*>(context);
        int32_t value = 0;
        ReadSerialize(stream, value);
        self->Record(static_cast<int32_t>(id), value);
        if (id == delivery::kDouble) {
            void* body = CreateSerialize();
            WriteSerialize(body, 2 * value);
            self->funcs->Respond(self->funcs->context, body);
            DestroySerialize(body);
        }
        if (self->onMessage) self->onMessage(id);
        return true;
    }
    static void WL_CALL OnBitmapSize(void* context, const SIZE*) {
        static_cast<Stub*>(context)->Record(kBitmapEvent, 0);
    }
    void Record(int32_t id, int32_t value) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(Event{id, value, GetCurrentThreadId() == windowThread_});
    }

    const DWORD windowThread_;
    ClientStubCallbacks callbacks_;
    std::mutex lock_;
    std::vector<Event> events_;
};

// A host channel in the given mode whose groups' workers take the same.
class Channel {
public:
    Channel(unsigned id, uint32_t mode, std::initializer_list<uint32_t> groups) : id_(id) {
        created = CreateClientChannel(wltest::UniqueName("dlv").c_str(), id);
        if (created) modeSet = SetChannelDelivery(id, mode);
        const wchar_t* text = mode == WL_DELIVER_LISTENER_THREAD ? L"listener=1" : L"";
        for (uint32_t group : groups)
            SetGroupLaunchArguments(id, group, text, WL_LAUNCH_CHANNEL_ID);
    }
    ~Channel() {
        if (created) DestroyClientChannelAndWait(id_, 10000);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool created = false;
    bool modeSet = false;

private:
    unsigned id_;
};

// The kBack values and bitmap events of a burst of `n` with a 4138 after
// every `every`, as sent.
std::vector<int32_t> BurstAsSent(int32_t n, int32_t every) {
    std::vector<int32_t> sent;
    for (int32_t i = 1; i <= n; ++i) {
        sent.push_back(i);
        if (i % every == 0) sent.push_back(kBitmapEvent);
    }
    return sent;
}

std::vector<int32_t> BurstAsSeen(const std::vector<Event>& events) {
    std::vector<int32_t> seen;
    for (const Event& e : events) {
        if (e.id == delivery::kBack) seen.push_back(e.value);
        if (e.id == kBitmapEvent) seen.push_back(kBitmapEvent);
    }
    return seen;
}

TEST(Delivery, AWorkerSessionClosedFromItsListenerCallbackGoesAfterIt) {
    Channel channel(48, WL_DELIVER_LISTENER_THREAD, {1});
    ASSERT_TRUE(channel.created);
    Stub closing(48, 1);
    Stub asking(48, 1);
    ASSERT_TRUE(closing.WaitReady());
    ASSERT_TRUE(asking.WaitReady());
    ASSERT_TRUE(closing.Send(delivery::kCloseMe, {}));
    // Release comes on the worker's main thread, after the callback.
    std::vector<int32_t> counts;
    EXPECT_TRUE(WL_PUMP_UNTIL(asking.Ask(delivery::kReleases, 2, &counts) && counts[0] == 1,
                              kTrafficMs))
        << counts[0] << " releases";
    EXPECT_EQ(1, counts[1]) << "Release off the worker's main thread";
    // The worker serves on, on its listener.
    ASSERT_TRUE(asking.Send(delivery::kBurst, {5, 0}));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(size_t(5), asking.Count(delivery::kBack), kTrafficMs));
    std::vector<int32_t> where;
    ASSERT_TRUE(asking.Ask(delivery::kWhere, 2, &where));
    EXPECT_EQ(0, where[0]);
}

std::atomic<bool> timerFired{false};

void CALLBACK FireTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    timerFired = true;
}

DWORD ErrorOf(const std::function<bool()>& call) {
    SetLastError(0xdeadbeef);
    return call() ? 0 : GetLastError();
}

TEST(Delivery, SetChannelDeliveryRefusesWhatItMust) {
    const std::string name = wltest::UniqueName("dlr");
    ASSERT_TRUE(CreateClientChannel(name.c_str(), 41));
    ASSERT_TRUE(CreateClientChannel((name + "b").c_str(), 42));
    ASSERT_TRUE(SetGroupLaunchArguments(42, 3, L"x", 0));
    DWORD offThread = 0;
    std::thread([&] { offThread = ErrorOf([] { return SetChannelDelivery(41, 1); }); }).join();
    const struct {
        const char* what;
        unsigned channel;
        uint32_t mode;
        DWORD error;
    } cases[] = {
        {"no channel in the slot", 40, 1, ERROR_NOT_FOUND},
        {"no slot", 64, 1, ERROR_NOT_FOUND},
        {"an unknown mode", 41, 2, ERROR_INVALID_PARAMETER},
        {"the default, as it is", 41, 0, 0},
        {"the listener", 41, 1, 0},
        {"the listener again", 41, 1, 0},
        {"back to the default", 41, 0, ERROR_INVALID_STATE},
        {"a channel with a group", 42, 1, ERROR_INVALID_STATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error, ErrorOf([&] { return SetChannelDelivery(c.channel, c.mode); }));
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), offThread);
    EXPECT_TRUE(DestroyClientChannel(41));
    EXPECT_TRUE(DestroyClientChannel(42));
}

class DeliveryModes : public testing::TestWithParam<uint32_t> {
protected:
    bool Listener() const { return GetParam() == WL_DELIVER_LISTENER_THREAD; }
};

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModes,
                         testing::Values(WL_DELIVER_WINDOW_THREAD, WL_DELIVER_LISTENER_THREAD),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return std::string(info.param == 0 ? "WindowThread" : "Listener");
                         });

TEST_P(DeliveryModes, EachCallbackRunsOnItsThread) {
    Channel channel(44, GetParam(), {1});
    ASSERT_TRUE(channel.created);
    ASSERT_TRUE(channel.modeSet);
    Stub stub(44, 1);
    ASSERT_NE(nullptr, stub.funcs);
    ASSERT_TRUE(stub.WaitReady());

    // In the listener mode a message of the host's that follows one still
    // waiting for the worker's window thread (the handshake's, a size) waits
    // behind it there, in order; once none waits, they run on the listener.
    // On a loaded machine the first answers may still be the former.
    std::vector<int32_t> where;
    if (Listener()) {
        ASSERT_TRUE(
            WL_PUMP_UNTIL(stub.Ask(delivery::kWhere, 2, &where) && where[0] == 0, kTrafficMs))
            << "the worker's OnSessionMessage never on its listener";
    } else {
        ASSERT_TRUE(stub.Ask(delivery::kWhere, 2, &where));
        EXPECT_EQ(1, where[0]) << "the worker's OnSessionMessage off its main thread";
    }
    EXPECT_EQ(Listener() ? 1 : 0, where[1]) << "the worker's SetChannelDelivery";

    // Messages alone: each on the mode's thread. The worker asks the host
    // from inside its callback; the host answers from inside its own.
    ASSERT_TRUE(stub.Send(delivery::kBurst, {40, 0}));
    ASSERT_TRUE(stub.Send(delivery::kAsk, {21}));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(size_t(1), stub.Count(delivery::kDoubled), kTrafficMs));
    EXPECT_EQ(BurstAsSent(40, 1000), BurstAsSeen(stub.Events()));
    for (const Event& e : stub.Events()) {
        if (e.id == delivery::kDoubled) {
            EXPECT_EQ(42, e.value);
        }
        if (e.id != delivery::kHello) {
            EXPECT_EQ(!Listener(), e.onWindowThread) << "message " << e.id << " " << e.value;
        }
    }
    // With 4138 among them: OnBitmapSize on the window thread, and all in the
    // order sent, whichever thread took each message.
    const size_t before = stub.Events().size();
    ASSERT_TRUE(stub.Send(delivery::kBurst, {40, 8}));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(size_t(80), stub.Count(delivery::kBack), kTrafficMs));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(size_t(5), stub.Count(kBitmapEvent), kTrafficMs));
    const std::vector<Event> all = stub.Events();
    EXPECT_EQ(BurstAsSent(40, 8),
              BurstAsSeen(std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                             all.end())));
    for (const Event& e : all) {
        if (e.id == kBitmapEvent) {
            EXPECT_TRUE(e.onWindowThread) << "OnBitmapSize off the window thread";
        }
    }
}

TEST(Delivery, EachSessionKeepsItsOrderUnderManySenders) {
    Channel channel(45, WL_DELIVER_LISTENER_THREAD, {1, 2});
    ASSERT_TRUE(channel.created);
    std::vector<std::unique_ptr<Stub>> stubs;
    for (uint32_t group : {1u, 1u, 1u, 2u}) stubs.emplace_back(new Stub(45, group));
    for (auto& stub : stubs) ASSERT_TRUE(stub->WaitReady());

    constexpr int kSenders = 4;
    constexpr int32_t kPerSender = 300;
    for (auto& stub : stubs) ASSERT_TRUE(stub->Send(delivery::kBurst, {200, 7}));
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            for (int32_t i = 1; i <= kPerSender; ++i)
                for (auto& stub : stubs)
                    if (!stub->Send(delivery::kSeq, {t, i})) ++failures;
        });
    // The window thread keeps taking the 4138s meanwhile.
    const ::testing::AssertionResult back = wltest::PumpUntil(
        "every burst back", [&] {
            for (auto& stub : stubs)
                if (stub->Count(delivery::kBack) < 200 || stub->Count(kBitmapEvent) < 28)
                    return false;
            return true;
        },
        kTrafficMs);
    for (std::thread& t : senders) t.join();
    ASSERT_TRUE(back);
    EXPECT_EQ(0, failures.load());
    for (size_t s = 0; s < stubs.size(); ++s) {
        SCOPED_TRACE("session " + std::to_string(s));
        std::vector<int32_t> tally;
        ASSERT_TRUE(WL_PUMP_UNTIL(stubs[s]->Ask(delivery::kTally, 3, &tally) &&
                                      tally[0] == kSenders * kPerSender,
                                  kTrafficMs))
            << tally[0] << " taken";
        EXPECT_EQ(0, tally[1]) << "out of order";
        EXPECT_EQ(0, tally[2]) << "on the worker's main thread";
        EXPECT_EQ(BurstAsSent(200, 7), BurstAsSeen(stubs[s]->Events()));
    }
}

TEST(Delivery, ABlockingCallbackHoldsOnlyItsChannelAndItsStubMayGoMeanwhile) {
    Channel first(46, WL_DELIVER_LISTENER_THREAD, {1});
    Channel second(47, WL_DELIVER_LISTENER_THREAD, {1});
    ASSERT_TRUE(first.created && second.created);
    Stub held(46, 1);
    Stub free(47, 1);
    ASSERT_TRUE(held.WaitReady());
    ASSERT_TRUE(free.WaitReady());

    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<int> pokes{0};
    held.onMessage = [&](uint32_t id) {
        if (id != delivery::kPoked || ++pokes > 1) return;
        SetEvent(entered);
        // Bounded only so that a fault cannot hang the run.
        WaitForSingleObject(release, kTrafficMs);
        returned = true;
    };
    ASSERT_TRUE(held.Send(delivery::kPoke, {}));
    ASSERT_TRUE(WL_PUMP_UNTIL(WaitForSingleObject(entered, 0) == WAIT_OBJECT_0, kTrafficMs));
    ASSERT_TRUE(held.Send(delivery::kPoke, {}));

    // The other channel goes on, its messages and its 4138s...
    std::vector<int32_t> where;
    EXPECT_TRUE(free.Ask(delivery::kWhere, 2, &where));
    ASSERT_TRUE(free.Send(delivery::kBurst, {30, 10}));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(size_t(30), free.Count(delivery::kBack), kTrafficMs));
    EXPECT_TRUE(WL_PUMP_UNTIL_EQ(size_t(3), free.Count(kBitmapEvent), kTrafficMs));
    // ...and so does the window thread.
    timerFired = false;
    SetTimer(nullptr, 0, 1, &FireTimer);
    EXPECT_TRUE(WL_PUMP_UNTIL(timerFired.load(), kTrafficMs));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(1, pokes.load()) << "a second message ran while the first blocked";

    // Destroyed while the listener is inside it: the call returns at once,
    // the stub goes once the callback has returned.
    held.Destroy();
    SetEvent(release);
    EXPECT_TRUE(WL_PUMP_UNTIL(returned.load(), kTrafficMs));
    // Its channel serves again: a fresh stub on it answers.
    Stub again(46, 1);
    EXPECT_TRUE(again.WaitReady());
    EXPECT_EQ(1, pokes.load()) << "a destroyed stub was called";
    CloseHandle(entered);
    CloseHandle(release);
}

}  // namespace
