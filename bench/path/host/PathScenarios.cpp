/*
 * Times synchronous calls, one-way messages and pictures between the host and its workers, and
 * plain memory copies to set beside them. The one-way and picture measurements share a pattern:
 * clear the counters or set the expected sequence number, send, then pump messages until the
 * session or the group's counters show that the work has arrived. That order matters, as a late
 * reset would wipe progress already counted. Two of the group measurements give one ThreadWork per
 * session to RunThreads, which releases the threads together and gathers their errors. The copy,
 * event and stream measurements at the end need no worker.
 */
#include "PathScenarios.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "Clock.h"
#include "MessagePump.h"
#include "PathProtocol.h"
#include "Stats.h"
#include "common/ScopedHandle.h"

namespace pathbench {

using namespace bench;
namespace {

const uint32_t kSyncWaitMs = 10000;
// Covers a whole batch of packets or threads, where kReplyTimeoutMs covers the wait for a single
// answer or picture.
const DWORD kBatchTimeoutMs = 120000;
const DWORD kReplyTimeoutMs = 10000;

// The payload is what remains of the packet once the request's overhead is taken off. The
// subtraction is unsigned, so a size below kRequestOverhead would wrap to a huge length; the
// callers check the size first, the threaded ones before their threads start.
std::string Payload(uint32_t packetSize, char fill) {
    return std::string(packetSize - kRequestOverhead, fill);
}

// Both bounds are themselves allowed sizes.
bool CheckSize(uint32_t packetSize, std::string* error) {
    if (packetSize >= kMinPacket && packetSize <= kMaxPacket) return true;
    *error = "packet size out of range";
    return false;
}

// A fresh reply stream per call, as SendSync appends to it.
class ReplyStream {
public:
    ReplyStream() : handle_(CreateSerialize()) {}
    ~ReplyStream() { DestroySerialize(handle_); }
    // The object owns its handle, so a copy would destroy the same stream twice.
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;
    void* Get() const { return handle_; }

private:
    void* handle_;
};

// The worker answers with as many bytes as it was sent; checked once per run.
bool CheckEchoReply(void* reply, uint32_t packetSize, std::string* error) {
    std::string body;
    ReadSerialize(reply, body);
    // Only the length is compared, not the bytes. The response has an overhead of its own, so the
    // body expected here is measured against kResponseOverhead and not the request's.
    if (body.size() == packetSize - kResponseOverhead) return true;
    *error = "the response has the wrong size";
    return false;
}

// One timed round trip. The clock encloses SendSync alone: creating the reply stream comes before
// it and the size check after it, so a checked call costs no more in the samples than an unchecked
// one. *us is written only on success.
bool SyncOnce(HostSession* session, PayloadMessage& message, bool check, uint32_t packetSize,
              double* us, std::string* error) {
    ReplyStream reply;
    const int64_t start = Now();
    const bool ok = session->SendSync(message, reply.Get(), kSyncWaitMs);
    const int64_t end = Now();
    if (!ok) {
        *error = "SendSync failed";
        return false;
    }
    if (check && !CheckEchoReply(reply.Get(), packetSize, error)) return false;
    *us = TicksToUs(end - start);
    return true;
}

// The job and the results of one thread. The caller fills in the session, size and count, and
// RunThreads the start event; the thread then writes samples, finishedAt and error. They are read
// after the threads have ended, so no lock is needed.
struct ThreadWork {
    HostSession* session = nullptr;
    GroupCounters* counters = nullptr;
    uint32_t packetSize = 0;
    uint32_t iterations = 0;
    HANDLE start = nullptr;
    std::vector<double> samples;
    int64_t finishedAt = 0;
    std::string error;
};

// Makes its round trips back to back, with the payload, the message and the room for the samples
// prepared before the wait, so that none of this falls into the measured time. A failed call ends
// the loop with the reason in work->error, which makes RunThreads fail as a whole.
DWORD WINAPI SyncThread(void* argument) {
    ThreadWork* work = static_cast<ThreadWork*>(argument);
    const std::string payload = Payload(work->packetSize, 'e');
    PayloadMessage message(kEchoID, payload);
    work->samples.reserve(work->iterations);
    WaitForSingleObject(work->start, INFINITE);
    for (uint32_t i = 0; i < work->iterations; ++i) {
        double us = 0;
        if (!SyncOnce(work->session, message, i == 0, work->packetSize, &us, &work->error)) break;
        work->samples.push_back(us);
    }
    work->finishedAt = Now();
    return 0;
}

// Sends the reset with the batch's packet count ahead of the data, so that the worker knows which
// packet is the last. The thread ends once its sends are done; arrival is awaited separately,
// through the alsoDone condition given to RunThreads.
DWORD WINAPI OneWayThread(void* argument) {
    ThreadWork* work = static_cast<ThreadWork*>(argument);
    const std::string payload = Payload(work->packetSize, 's');
    PayloadMessage data(kSinkDataID, payload);
    ValuesMessage reset(kSinkResetID, work->iterations);
    WaitForSingleObject(work->start, INFINITE);
    if (!work->session->Send(reset)) {
        work->error = "Send failed";
        return 0;
    }
    for (uint32_t i = 0; i < work->iterations; ++i) {
        if (!work->session->Send(data)) {
            work->error = "Send failed";
            break;
        }
    }
    work->finishedAt = Now();
    return 0;
}

// Runs one thread per entry of `work`, released together; the start time
// in *startedAt.
bool RunThreads(std::vector<ThreadWork>& work, LPTHREAD_START_ROUTINE routine, int64_t* startedAt,
                const std::function<bool()>& alsoDone, std::string* error) {
    // A manual-reset event: one SetEvent releases all the waiting threads and also lets through a
    // thread that reaches its wait late. An auto-reset event would let just one of them go.
    wl::ScopedHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<HANDLE> threads;
    for (ThreadWork& w : work) {
        // Each thread gets a pointer to its element of the vector, so the vector must not grow or
        // move while threads run.
        w.start = start.Get();
        HANDLE thread = CreateThread(nullptr, 0, routine, &w, 0, nullptr);
        if (!thread) {
            *error = "cannot create a thread";
            // The threads created so far are blocked on the event and hold pointers into `work`,
            // so they are released and awaited before the failure is returned.
            SetEvent(start.Get());
            WaitAllPumping(threads.data(), static_cast<DWORD>(threads.size()), kBatchTimeoutMs);
            for (HANDLE t : threads) CloseHandle(t);
            return false;
        }
        threads.push_back(thread);
    }
    Sleep(20);  // lets every thread reach its start line
    *startedAt = Now();
    SetEvent(start.Get());
    // Waits while pumping this thread's messages, so that deliveries that depend on its message
    // loop can go on while the other threads send.
    bool ok = WaitAllPumping(threads.data(), static_cast<DWORD>(threads.size()), kBatchTimeoutMs);
    for (HANDLE t : threads) CloseHandle(t);
    if (!ok) {
        *error = "the threads did not finish";
        return false;
    }
    // The first error in the order of the entries is reported, whichever thread failed first in
    // time.
    for (ThreadWork& w : work) {
        if (!w.error.empty()) {
            *error = w.error;
            return false;
        }
    }
    // Lets a caller wait for something beyond the end of the threads, such as the workers' reports
    // on one-way packets. An empty function skips the wait, as for synchronous calls, which have
    // their answers by then.
    if (alsoDone && !PumpUntil(alsoDone, kBatchTimeoutMs)) {
        *error = "the workers did not report their batches";
        return false;
    }
    return true;
}

void Touch(std::vector<unsigned char>& buffer, unsigned char value) {
    memset(buffer.data(), value, buffer.size());
}

// A read the compiler cannot drop, so the copies before it stay.
void KeepLive(unsigned char value) {
    // The store to a volatile must be carried out, so the value it needs must be computed too.
    volatile unsigned char sink = value;
    (void)sink;
}

}  // namespace

// One call at a time, with the sessions taken in turn. The warm-up calls run through the same loop
// and only their samples are dropped, so the turn does not start afresh when the timed calls
// begin.
bool MeasureSyncRoundTrips(const std::vector<HostSession*>& sessions, uint32_t packetSize,
                           uint32_t iterations, uint32_t warmup, std::vector<double>* samples,
                           std::string* error) {
    if (!CheckSize(packetSize, error) || sessions.empty()) return false;
    const std::string payload = Payload(packetSize, 'e');
    PayloadMessage message(kEchoID, payload);
    samples->clear();
    samples->reserve(iterations);
    for (uint32_t i = 0; i < warmup + iterations; ++i) {
        double us = 0;
        // With 3 sessions, calls 0, 1, 2, 3 go to sessions 0, 1, 2, 0. The first sessions.size()
        // calls thus reach each session once, and those are the ones whose reply size is checked.
        HostSession* session = sessions[i % sessions.size()];
        if (!SyncOnce(session, message, i < sessions.size(), packetSize, &us, error)) return false;
        if (i >= warmup) samples->push_back(us);
    }
    return true;
}

bool MeasurePacedSyncRoundTrips(HostSession* session, uint32_t packetSize, uint32_t iterations,
                                uint32_t pauseMs, std::vector<double>* samples, std::string* error) {
    if (!CheckSize(packetSize, error)) return false;
    const std::string payload = Payload(packetSize, 'e');
    PayloadMessage message(kEchoID, payload);
    samples->clear();
    samples->reserve(iterations);
    for (uint32_t i = 0; i < iterations; ++i) {
        // The pause comes before the call and outside its timing, so even the first sample follows
        // an idle spell.
        PumpFor(pauseMs);
        double us = 0;
        if (!SyncOnce(session, message, i == 0, packetSize, &us, error)) return false;
        samples->push_back(us);
    }
    return true;
}

bool MeasureOneWayToWorker(const std::vector<HostSession*>& sessions, GroupCounters* counters,
                           uint32_t packetSize, uint32_t count, double* elapsedUs, std::string* error) {
    if (!CheckSize(packetSize, error) || sessions.empty() || count == 0) return false;
    const std::string payload = Payload(packetSize, 's');
    PayloadMessage data(kSinkDataID, payload);
    ValuesMessage reset(kSinkResetID, count);
    counters->Reset();
    // One channel carries the whole group in order, so the reset arrives first.
    if (!sessions[0]->Send(reset)) {
        *error = "Send failed";
        return false;
    }
    // The clock starts after the reset has been sent, so only the data packets and the worker's
    // report on them are timed.
    const int64_t start = Now();
    for (uint32_t i = 0; i < count; ++i) {
        if (!sessions[i % sessions.size()]->Send(data)) {
            *error = "Send failed";
            return false;
        }
    }
    // Send returning does not mean that the packet has been handled; the batch counts as finished
    // when sinkDone is set, so the time includes the way of that report back to the host.
    if (!PumpUntil([&] { return counters->sinkDone.load(); }, kBatchTimeoutMs)) {
        *error = "the worker did not report the batch";
        return false;
    }
    *elapsedUs = TicksToUs(Now() - start);
    // Checks both the number and the bytes, so that lost or shortened packets cannot pass for a
    // fast run. The product is taken in 64 bits: 100000 packets of 65536 bytes make 6553600000,
    // more than 32 bits hold.
    if (counters->sinkPackets != count || counters->sinkBytes != uint64_t(count) * packetSize) {
        *error = "the worker counted other packets than were sent";
        return false;
    }
    return true;
}

bool MeasureOneWayToHost(HostSession* session, uint32_t packetSize, uint32_t count, double* elapsedUs,
                         std::string* error) {
    if (!CheckSize(packetSize, error) || count == 0) return false;
    ValuesMessage flood(kFloodID, count, packetSize);
    // Must precede the request, as the worker's packets may start to arrive as soon as it is sent.
    session->ResetFlood(count);
    const int64_t start = Now();
    if (!session->Send(flood)) {
        *error = "Send failed";
        return false;
    }
    // The elapsed time runs from the request to the last packet, so it includes the one message
    // that starts the flood.
    if (!PumpUntil([&] { return session->FloodPackets() >= count; }, kBatchTimeoutMs)) {
        *error = "the worker's packets did not all arrive";
        return false;
    }
    *elapsedUs = TicksToUs(Now() - start);
    return true;
}

bool MeasureMessageLatency(HostSession* session, uint32_t iterations, uint32_t warmup,
                           std::vector<double>* oneWayUs, std::vector<double>* roundTripUs,
                           std::string* error) {
    oneWayUs->clear();
    roundTripUs->clear();
    // Kept across calls, so that a number left in the session by an earlier measurement does not
    // look like the answer to a new ping. The increment comes before use, so the first number is
    // 1.
    static uint32_t sequence = 0;
    for (uint32_t i = 0; i < warmup + iterations; ++i) {
        const uint32_t expected = ++sequence;
        ValuesMessage ping(kPingBackID, expected);
        const int64_t start = Now();
        if (!session->Send(ping)) {
            *error = "Send failed";
            return false;
        }
        if (!PumpUntil([&] { return session->PongSeen() == expected; }, kReplyTimeoutMs)) {
            *error = "no answer from the worker";
            return false;
        }
        if (i < warmup) continue;
        // The one-way time subtracts the worker's stamp from the host's, which has meaning only as
        // long as both processes read the same clock. The round trip uses host stamps at both
        // ends.
        oneWayUs->push_back(TicksToUs(session->PongReceivedAt() - session->PongSentAt()));
        roundTripUs->push_back(TicksToUs(session->PongReceivedAt() - start));
    }
    return true;
}

bool MeasureFrames(HostSession* session, const RECT& rect, uint32_t iterations, uint32_t warmup,
                   std::vector<double>* latencyUs, FrameBreakdown* breakdown, double* elapsedUs,
                   std::string* error) {
    latencyUs->clear();
    if (breakdown) *breakdown = FrameBreakdown();
    // Static for the same reason as the sequence of the pings: a picture seen in an earlier call
    // must not satisfy the wait for a new one.
    static uint32_t sequence = 0;
    int64_t timedStart = 0;
    for (uint32_t i = 0; i < warmup + iterations; ++i) {
        // The elapsed time begins with the first timed frame, after the warm-up frames have been
        // fully answered.
        if (i == warmup) timedStart = Now();
        const uint32_t expected = ++sequence;
        // Taken before the send, so that any change during the wait belongs to this frame.
        const uint32_t badBefore = session->BadFrames();
        // Tells the session what to look for before the worker can possibly answer.
        session->ExpectFrame(expected, rect);
        FrameMessage frame(rect, expected, breakdown != nullptr);
        if (!session->Send(frame)) {
            *error = "Send failed";
            return false;
        }
        // Ends on the right picture or on a bad one. Without the second condition a picture with
        // wrong pixels would be waited for until the timeout and reported as missing; the check
        // that follows tells the two apart.
        if (!PumpUntil([&] { return session->FrameSeen() == expected || session->BadFrames() != badBefore; },
                       kReplyTimeoutMs)) {
            *error = "no picture arrived";
            return false;
        }
        if (session->FrameSeen() != expected) {
            *error = "the picture's pixels were not the ones published";
            return false;
        }
        // The worker's times come separately from the picture, so they are awaited before the
        // breakdown is read; otherwise the values could be those of the frame before. With a
        // breakdown this wait is part of *elapsedUs, but not of the latency samples.
        if (breakdown && !PumpUntil([&] { return session->FrameTimesSeen() == expected; }, kReplyTimeoutMs)) {
            *error = "the worker's times did not arrive";
            return false;
        }
        if (i < warmup) continue;
        latencyUs->push_back(session->FrameLatencyUs());
        if (!breakdown) continue;
        breakdown->updateUs.push_back(session->UpdateUs());
        breakdown->announceUs.push_back(session->AnnounceUs());
        breakdown->readUs.push_back(session->ReadUs());
    }
    *elapsedUs = TicksToUs(Now() - timedStart);
    return true;
}

bool MeasureGroupsSync(const std::vector<HostSession*>& sessions, uint32_t packetSize,
                       uint32_t iterations, std::vector<double>* samples, double* elapsedUs,
                       std::string* error) {
    if (!CheckSize(packetSize, error) || sessions.empty()) return false;
    std::vector<ThreadWork> work(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        work[i].session = sessions[i];
        work[i].packetSize = packetSize;
        work[i].iterations = iterations;
    }
    int64_t start = 0;
    if (!RunThreads(work, &SyncThread, &start, nullptr, error)) return false;
    // The end is the latest stamp that a thread took itself, so the time this thread needs to
    // notice that they have finished is left out. With finishes at 90, 120 and 100 ticks after the
    // start, the result is 120 ticks.
    int64_t end = start;
    samples->clear();
    for (const ThreadWork& w : work) {
        end = std::max(end, w.finishedAt);
        samples->insert(samples->end(), w.samples.begin(), w.samples.end());
    }
    *elapsedUs = TicksToUs(end - start);
    return true;
}

// The threads only send, so the end of the last thread is not the end of the work: the clock stops
// when each group's sinkDone is set. It starts at the release of the threads, so the reset
// messages they send are timed as well.
bool MeasureGroupsOneWay(const std::vector<HostSession*>& sessions,
                         const std::vector<GroupCounters*>& counters, uint32_t packetSize,
                         uint32_t countPerGroup, double* elapsedUs, std::string* error) {
    if (!CheckSize(packetSize, error) || sessions.empty() || sessions.size() != counters.size())
        return false;
    std::vector<ThreadWork> work(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        // Cleared before any thread can send, so that a sinkDone left from an earlier batch does
        // not end the wait at once.
        counters[i]->Reset();
        work[i].session = sessions[i];
        work[i].counters = counters[i];
        work[i].packetSize = packetSize;
        work[i].iterations = countPerGroup;
    }
    int64_t start = 0;
    // Polled by RunThreads once the threads have ended; the captured references stay valid because
    // that call returns before this function does.
    auto allDone = [&] {
        for (GroupCounters* c : counters)
            if (!c->sinkDone) return false;
        return true;
    };
    if (!RunThreads(work, &OneWayThread, &start, allDone, error)) return false;
    *elapsedUs = TicksToUs(Now() - start);
    for (GroupCounters* c : counters) {
        if (c->sinkPackets != countPerGroup) {
            *error = "a worker counted other packets than were sent";
            return false;
        }
    }
    return true;
}

bool MeasureGroupsOneWayOneSender(const std::vector<HostSession*>& sessions,
                                  const std::vector<GroupCounters*>& counters, uint32_t packetSize,
                                  uint32_t countPerGroup, double* elapsedUs, std::string* error) {
    if (!CheckSize(packetSize, error) || sessions.empty() || sessions.size() != counters.size())
        return false;
    const std::string payload = Payload(packetSize, 's');
    PayloadMessage data(kSinkDataID, payload);
    ValuesMessage reset(kSinkResetID, countPerGroup);
    // The resets go out to all groups before the clock starts, so only data packets and the
    // reports are timed.
    for (size_t g = 0; g < sessions.size(); ++g) {
        counters[g]->Reset();
        if (!sessions[g]->Send(reset)) {
            *error = "Send failed";
            return false;
        }
    }
    const int64_t start = Now();
    // Each turn gives one packet to every group, so the groups' batches progress together: with 4
    // groups and a count of 1000, this thread sends 4000 packets.
    for (uint32_t i = 0; i < countPerGroup; ++i) {
        for (HostSession* session : sessions) {
            if (!session->Send(data)) {
                *error = "Send failed";
                return false;
            }
        }
    }
    auto allDone = [&] {
        for (GroupCounters* c : counters)
            if (!c->sinkDone) return false;
        return true;
    };
    if (!PumpUntil(allDone, kBatchTimeoutMs)) {
        *error = "the workers did not report their batches";
        return false;
    }
    *elapsedUs = TicksToUs(Now() - start);
    return true;
}

std::vector<double> MeasureFrameCopies(int width, int height, uint32_t iterations) {
    // Four bytes per pixel; the cast makes the whole product a size_t. A picture of 1920 x 1080
    // takes 8294400 bytes.
    const size_t bytes = size_t(width) * height * 4;
    std::vector<unsigned char> source(bytes), shared(bytes), target(bytes);
    Touch(source, 1);
    Touch(shared, 2);
    Touch(target, 3);
    std::vector<double> samples;
    // Two extra passes run first and are not sampled, so the result still holds `iterations`
    // values.
    for (uint32_t i = 0; i < iterations + 2; ++i) {
        // Changes the source before each pass, outside the timing, so that the copies are not
        // repeats of identical data.
        source[0] = static_cast<unsigned char>(i);
        const int64_t start = Now();
        memcpy(shared.data(), source.data(), bytes);
        memcpy(target.data(), shared.data(), bytes);
        const int64_t end = Now();
        if (i >= 2) samples.push_back(TicksToUs(end - start));
    }
    KeepLive(target[0]);
    return samples;
}

// The rectangle must be non-empty and lie inside the picture, as the offsets are computed from it
// without a check. Its right and bottom edges are exclusive.
std::vector<double> MeasureRectCopies(int width, int height, const RECT& rect, uint32_t iterations) {
    const size_t stride = size_t(width) * 4;
    const size_t bytes = stride * height;
    std::vector<unsigned char> source(bytes), shared(bytes), target(bytes);
    Touch(source, 1);
    Touch(shared, 2);
    Touch(target, 3);
    const size_t rowBytes = size_t(rect.right - rect.left) * 4;
    // The byte position of the rectangle's first pixel. For a width of 100 and a rectangle from
    // (10, 5) to (30, 15), the stride is 400, a row copies 80 bytes and the offset is 5 * 400 + 10
    // * 4 = 2040.
    const size_t offset = size_t(rect.top) * stride + size_t(rect.left) * 4;
    std::vector<double> samples;
    for (uint32_t i = 0; i < iterations + 2; ++i) {
        source[offset] = static_cast<unsigned char>(i);
        const int64_t start = Now();
        for (LONG y = rect.top; y < rect.bottom; ++y) {
            const size_t at = size_t(y) * stride + size_t(rect.left) * 4;
            memcpy(shared.data() + at, source.data() + at, rowBytes);
        }
        // A second pass over the rows, not a second copy inside the first loop, so the whole
        // rectangle reaches the middle buffer before any of it is copied on, as in the two steps
        // of a real update.
        for (LONG y = rect.top; y < rect.bottom; ++y) {
            const size_t at = size_t(y) * stride + size_t(rect.left) * 4;
            memcpy(target.data() + at, shared.data() + at, rowBytes);
        }
        const int64_t end = Now();
        if (i >= 2) samples.push_back(TicksToUs(end - start));
    }
    KeepLive(target[offset]);
    return samples;
}

double MeasureCopyPair(uint32_t bytes, uint32_t iterations) {
    if (bytes == 0 || iterations == 0) return 0;
    std::vector<unsigned char> source(bytes), ring(bytes), target(bytes);
    Touch(source, 1);
    Touch(ring, 2);
    Touch(target, 3);
    // Small copies are timed in batches: one copy is below the clock's tick.
    const uint32_t batch = std::max<uint32_t>(1, 65536 / bytes);
    std::vector<double> samples;
    for (uint32_t i = 0; i < iterations; ++i) {
        const int64_t start = Now();
        for (uint32_t j = 0; j < batch; ++j) {
            source[0] = static_cast<unsigned char>(j);
            memcpy(ring.data(), source.data(), bytes);
            memcpy(target.data(), ring.data(), bytes);
        }
        // Each sample is the mean of one batch, and the function returns the median of these
        // means, so a few disturbed batches hardly move it.
        samples.push_back(TicksToUs(Now() - start) / batch);
    }
    KeepLive(target[0]);
    return Summarize(samples).p50;
}

std::vector<double> MeasureServerRequests(uint32_t iterations) {
    std::vector<double> samples;
    // An event without a name and without a waiter, so SetEvent wakes nobody. It stays signalled
    // after the first call, and the later calls repeat the request on an event that is already
    // set.
    wl::ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event) return samples;
    for (uint32_t i = 0; i < iterations; ++i) {
        const int64_t start = Now();
        SetEvent(event.Get());
        samples.push_back(TicksToUs(Now() - start));
    }
    return samples;
}

// Builds and destroys streams without sending them. Payload and message are made once beforehand,
// so the timed part is the stream's creation, the writes into it and its destruction. Returns 0
// for a size or count that cannot be measured.
double MeasureStreamBuild(uint32_t packetSize, uint32_t iterations) {
    if (packetSize < kMinPacket || packetSize > kMaxPacket || iterations == 0) return 0;
    const std::string payload = Payload(packetSize, 'b');
    PayloadMessage message(kSinkDataID, payload);
    const uint32_t batch = std::max<uint32_t>(1, 65536 / packetSize);
    const int header = 0;
    std::vector<double> samples;
    for (uint32_t i = 0; i < iterations; ++i) {
        const int64_t start = Now();
        for (uint32_t j = 0; j < batch; ++j) {
            void* stream = CreateSerialize();
            // The int written twice makes up the 8 bytes that stand in for a header; its value
            // plays no part in the cost.
            WriteSerialize(stream, header);
            WriteSerialize(stream, header);
            message.Write(stream);
            DestroySerialize(stream);
        }
        samples.push_back(TicksToUs(Now() - start) / batch);
    }
    return Summarize(samples).p50;
}

}  // namespace pathbench
