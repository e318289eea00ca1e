#include "Baselines.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace bench {
namespace {

const uint32_t kStop = 0xFFFFFFFFu;
const uint32_t kMessage = 64;
const DWORD kChildMs = 30000;

struct SpinBlock {
    std::atomic<uint32_t> ping;
    char pad0[60];
    unsigned char request[kMessage];
    std::atomic<uint32_t> pong;
    char pad1[60];
    unsigned char reply[kMessage];
    std::atomic<uint32_t> ready;
};

SpinBlock* MapSpinBlock(HANDLE mapping) {
    return static_cast<SpinBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SpinBlock)));
}

// Runs `iterations` round trips of ping/pong.
void SpinRounds(SpinBlock* block, uint32_t first, uint32_t iterations) {
    unsigned char reply[kMessage];
    unsigned char request[kMessage] = {1, 2, 3};
    for (uint32_t i = first; i < first + iterations; ++i) {
        memcpy(block->request, request, kMessage);
        block->ping.store(i, std::memory_order_release);
        while (block->pong.load(std::memory_order_acquire) != i) YieldProcessor();
        memcpy(reply, block->reply, kMessage);
        request[0] = reply[0];
    }
}

const uint32_t kBlock = 64 * 1024;
const uint32_t kRingSize = 1024 * 1024;

struct RingBlock {
    std::atomic<uint32_t> tail;  // blocks written
    char pad0[60];
    std::atomic<uint32_t> head;  // blocks read
    char pad1[60];
    std::atomic<uint32_t> ready;
    char pad2[4096 - 132];
    unsigned char data[kRingSize];
};

RingBlock* MapRingBlock(HANDLE mapping) {
    return static_cast<RingBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RingBlock)));
}

}  // namespace

double SpinRoundTrip(const Counts& counts) {
    const std::string name = RunName("spin");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(SpinBlock), name.c_str());
    SpinBlock* block = MapSpinBlock(mapping);
    if (block == nullptr) return 0;
    Child child;
    if (!child.Start("spin", name)) return 0;
    while (block->ready.load() == 0) Sleep(1);
    SpinRounds(block, 1, 1000);
    const double start = Now();
    SpinRounds(block, 1001, counts.roundTrips);
    const double seconds = (Now() - start) / counts.roundTrips;
    block->ping.store(kStop);
    child.Wait(kChildMs);
    UnmapViewOfFile(block);
    CloseHandle(mapping);
    return seconds;
}

int SpinPongChild(const std::vector<std::string>& args) {
    if (args.empty()) return 90;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, args[0].c_str());
    SpinBlock* block = mapping ? MapSpinBlock(mapping) : nullptr;
    if (block == nullptr) return 91;
    block->ready.store(1);
    uint32_t last = 0;
    unsigned char request[kMessage];
    for (;;) {
        uint32_t ping;
        while ((ping = block->ping.load(std::memory_order_acquire)) == last) YieldProcessor();
        if (ping == kStop) return 0;
        memcpy(request, block->request, kMessage);
        memcpy(block->reply, request, kMessage);
        block->pong.store(ping, std::memory_order_release);
        last = ping;
    }
}

double EventRoundTrip(const Counts& counts) {
    const std::string name = RunName("event");
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, (name + ".ping").c_str());
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, (name + ".pong").c_str());
    const uint32_t warmup = 200;
    Child child;
    if (!child.Start("event", name + " " + std::to_string(warmup + counts.eventTrips))) return 0;
    double start = 0;
    for (uint32_t i = 0; i < warmup + counts.eventTrips; ++i) {
        if (i == warmup) start = Now();
        SetEvent(ping);
        if (WaitForSingleObject(pong, kChildMs) != WAIT_OBJECT_0) return 0;
    }
    const double seconds = (Now() - start) / counts.eventTrips;
    child.Wait(kChildMs);
    CloseHandle(ping);
    CloseHandle(pong);
    return seconds;
}

int EventPongChild(const std::vector<std::string>& args) {
    if (args.size() < 2) return 90;
    HANDLE ping = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (args[0] + ".ping").c_str());
    HANDLE pong = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (args[0] + ".pong").c_str());
    if (ping == nullptr || pong == nullptr) return 91;
    const uint32_t rounds = static_cast<uint32_t>(std::stoul(args[1]));
    for (uint32_t i = 0; i < rounds; ++i) {
        if (WaitForSingleObject(ping, kChildMs) != WAIT_OBJECT_0) return 92;
        SetEvent(pong);
    }
    return 0;
}

double PipeMessagesPerSecond(const Counts& counts) {
    const std::string name = "\\\\.\\pipe\\" + RunName("pipe");
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 0;
    const uint32_t messages = counts.pipeMessages;
    Child child;
    if (!child.Start("pipe", name + " " + std::to_string(messages))) return 0;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 0;
    unsigned char message[kMessage] = {7};
    DWORD done = 0;
    const double start = Now();
    for (uint32_t i = 0; i < messages; ++i)
        if (!WriteFile(pipe, message, kMessage, &done, nullptr)) return 0;
    unsigned char ack = 0;
    if (!ReadFile(pipe, &ack, 1, &done, nullptr)) return 0;
    const double seconds = Now() - start;
    child.Wait(kChildMs);
    CloseHandle(pipe);
    return messages / seconds;
}

int PipeSinkChild(const std::vector<std::string>& args) {
    if (args.size() < 2) return 90;
    HANDLE pipe = CreateFileA(args[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 91;
    const uint64_t total = uint64_t(std::stoul(args[1])) * kMessage;
    unsigned char message[kMessage];
    uint64_t received = 0;
    while (received < total) {
        DWORD done = 0;
        if (!ReadFile(pipe, message, kMessage, &done, nullptr) || done == 0) return 92;
        received += done;
    }
    unsigned char ack = 1;
    DWORD done = 0;
    WriteFile(pipe, &ack, 1, &done, nullptr);
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    return 0;
}

double RingBytesPerSecond(const Counts& counts) {
    const std::string name = RunName("ring");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(RingBlock), name.c_str());
    RingBlock* ring = mapping ? MapRingBlock(mapping) : nullptr;
    if (ring == nullptr) return 0;
    const uint32_t slots = kRingSize / kBlock;
    const uint32_t warmup = 64;
    const uint32_t blocks = warmup + counts.largePackets;
    Child child;
    if (!child.Start("ring", name + " " + std::to_string(blocks))) return 0;
    while (ring->ready.load() == 0) Sleep(1);
    std::unique_ptr<unsigned char[]> source(new unsigned char[kBlock]);
    memset(source.get(), 0x6B, kBlock);
    double start = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        if (i == warmup) start = Now();
        while (i - ring->head.load(std::memory_order_acquire) >= slots) YieldProcessor();
        memcpy(ring->data + (i % slots) * kBlock, source.get(), kBlock);
        ring->tail.store(i + 1, std::memory_order_release);
    }
    while (ring->head.load(std::memory_order_acquire) != blocks) YieldProcessor();
    const double seconds = Now() - start;
    child.Wait(kChildMs);
    UnmapViewOfFile(ring);
    CloseHandle(mapping);
    return double(counts.largePackets) * kBlock / seconds;
}

int RingSinkChild(const std::vector<std::string>& args) {
    if (args.size() < 2) return 90;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, args[0].c_str());
    RingBlock* ring = mapping ? MapRingBlock(mapping) : nullptr;
    if (ring == nullptr) return 91;
    const uint32_t blocks = static_cast<uint32_t>(std::stoul(args[1]));
    const uint32_t slots = kRingSize / kBlock;
    std::unique_ptr<unsigned char[]> target(new unsigned char[kBlock]);
    ring->ready.store(1);
    for (uint32_t i = 0; i < blocks; ++i) {
        while (ring->tail.load(std::memory_order_acquire) == i) YieldProcessor();
        memcpy(target.get(), ring->data + (i % slots) * kBlock, kBlock);
        ring->head.store(i + 1, std::memory_order_release);
    }
    return target[0] == 0x6B ? 0 : 92;
}

double MemcpyBytesPerSecond(const Counts& counts) {
    const size_t kSet = kRingSize;
    std::unique_ptr<unsigned char[]> source(new unsigned char[kBlock]);
    std::unique_ptr<unsigned char[]> target(new unsigned char[kSet]);
    memset(source.get(), 0x5A, kBlock);
    memset(target.get(), 0, kSet);
    for (uint32_t i = 0; i < 64; ++i) memcpy(target.get() + (i % 16) * kBlock, source.get(), kBlock);
    const double start = Now();
    for (uint32_t i = 0; i < counts.copies; ++i) {
        source[0] = static_cast<unsigned char>(i);
        memcpy(target.get() + (i % 16) * kBlock, source.get(), kBlock);
    }
    const double seconds = Now() - start;
    volatile unsigned char sink = target[(counts.copies % 16) * kBlock];
    (void)sink;
    return double(counts.copies) * kBlock / seconds;
}

}  // namespace bench
