// Child roles of the transport tests.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Handshake.h"
#include "Names.h"
#include "RingLayout.h"
#include "TransportHelpers.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

using namespace trelmtest;

namespace {

std::string OwnName() { return "peer_" + std::to_string(GetCurrentProcessId()); }

std::vector<uint32_t> ParseIds(const std::string& text) {
    std::vector<uint32_t> ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(start, comma - start))));
        start = comma + 1;
    }
    return ids;
}

std::atomic<bool> gQuit{false};

// Serves one channel until told to quit. Returns once the channel is gone.
void Serve(TrelmChannel channel, uint32_t id, const std::string& parent) {
    uint32_t seen = 0;
    for (;;) {
        if (gQuit) return;
        const int event = ChannelWaitForEvent(channel, 100);
        if (event == TRELM_EVENT_DISCONNECT) {
            char name[TRELM_NAME_BUFFER];
            ChannelGetDisconnect(channel, name);
        }
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            ++seen;
            const char command = CommandOf(packet);
            const uint32_t arg = ArgOf(packet);
            if (packet->requestKind == TRELM_REQUEST_SYNC) {
                if (command == kAnswer) {
                    if (arg != 0) Sleep(arg);
                    std::vector<unsigned char> answer(1 + size_t(packet->dataSize));
                    answer[0] = 'A';
                    memcpy(&answer[1], packet->data, size_t(packet->dataSize));
                    ChannelSendResponse(channel, parent.c_str(), answer.data(),
                                        uint32_t(answer.size()), packet->serial);
                } else if (command == kKill) {
                    TerminateProcess(GetCurrentProcess(), 7);
                }
                DestroySharePacket(packet);
                continue;
            }
            switch (command) {
            case kEchoLater: {
                LARGE_INTEGER frequency, now, end;
                QueryPerformanceFrequency(&frequency);
                QueryPerformanceCounter(&end);
                end.QuadPart += frequency.QuadPart * arg / 1000000;
                do QueryPerformanceCounter(&now);
                while (now.QuadPart < end.QuadPart);
                ChannelSendRequest(channel, parent.c_str(), packet->data,
                                   uint32_t(packet->dataSize));
                break;
            }
            case kEcho:
                ChannelSendRequest(channel, parent.c_str(), packet->data,
                                   uint32_t(packet->dataSize));
                break;
            case kKill:
                TerminateProcess(GetCurrentProcess(), 7);
                break;
            case kExit:
                ExitProcess(5);
                break;
            case kDestroy:
                DestroySharePacket(packet);
                ChannelDestroy(channel);
                return;
            case kQuit:
                gQuit = true;
                break;
            case kCount: {
                std::vector<unsigned char> reply = Make(kCount, seen);
                ChannelSendRequest(channel, parent.c_str(), reply.data(), uint32_t(reply.size()));
                break;
            }
            case kBurst:
                for (uint32_t i = 0; i < arg; ++i) {
                    std::vector<unsigned char> numbered = Make(kBurst, i);
                    ChannelSendRequest(channel, parent.c_str(), numbered.data(),
                                       uint32_t(numbered.size()));
                }
                break;
            case kSendBack: {
                std::vector<unsigned char> data = Pattern(arg, arg);
                ChannelSendRequest(channel, parent.c_str(), data.data(), arg);
                break;
            }
            default:
                break;
            }
            DestroySharePacket(packet);
        }
    }
}

}  // namespace

// argv[2]: parent IPC name; argv[3]: channel ids ("3,4"). Announces itself on
// every channel, then serves them, one thread each.
WL_CHILD_MAIN(peer) {
    if (argc < 4) return 90;
    const std::string parent = Narrow(argv[2]);
    const std::vector<uint32_t> ids = ParseIds(Narrow(argv[3]));
    if (!IPCStartup(OwnName().c_str())) return 91;
    std::vector<TrelmChannel> channels;
    for (uint32_t id : ids) {
        TrelmChannel channel = ChannelCreate(id);
        if (channel == 0) return 92;
        channels.push_back(channel);
    }
    const std::string name = IPCGetName();
    // The parent listens on the first channel at least; the others may come later.
    for (size_t i = 0; i < channels.size(); ++i) {
        std::vector<unsigned char> ready = Make(kReady, 0, name.c_str(), name.size());
        if (!ChannelSendRequest(channels[i], parent.c_str(), ready.data(), uint32_t(ready.size())) &&
            i == 0)
            return 93;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < channels.size(); ++i)
        threads.emplace_back(Serve, channels[i], ids[i], parent);
    for (auto& thread : threads) thread.join();
    if (gQuit) {
        for (TrelmChannel channel : channels) ChannelDestroy(channel);
        return IPCTryCleanup() ? 0 : 94;
    }
    // Every channel was destroyed on request; stay alive a little so that
    // the parent sees the channel go, not the process.
    Sleep(1500);
    return 0;
}

// argv[2]: parent; argv[3]: channel id; argv[4]: 0 = never look at the
// channel, 1 = keep waiting on it but never take a packet. Announces itself
// and stays until killed.
WL_CHILD_MAIN(sink) {
    if (argc < 5) return 90;
    const std::string parent = Narrow(argv[2]);
    const uint32_t id = static_cast<uint32_t>(_wtoi(argv[3]));
    const int mode = _wtoi(argv[4]);
    if (!IPCStartup(OwnName().c_str())) return 91;
    TrelmChannel channel = ChannelCreate(id);
    const std::string name = IPCGetName();
    std::vector<unsigned char> ready = Make(kReady, 0, name.c_str(), name.size());
    if (!ChannelSendRequest(channel, parent.c_str(), ready.data(), uint32_t(ready.size())))
        return 93;
    for (;;) {
        if (mode == 1)
            ChannelWaitForEvent(channel, 1000);
        else
            Sleep(1000);
    }
}

// argv[2]: a name to start up with; argv[3]: "held" if another live
// process holds it, "free" if not. Exit code 0 when every rule held, else
// the number of the first rule that failed.
WL_CHILD_MAIN(names) {
    if (argc < 4) return 90;
    const std::string name = Narrow(argv[2]);
    const bool held = Narrow(argv[3]) == "held";
    if (IPCIsActive() || std::string(IPCGetName()) != "") return 1;
    if (IPCStartup("") || IPCStartup(nullptr)) return 2;
    if (IPCStartup(std::string(36, 'n').c_str())) return 3;
    if (ChannelCreate(1) != 0) return 4;  // no instance yet
    if (held) return IPCStartup(name.c_str()) ? 5 : 0;
    if (!IPCStartup(name.c_str()) || !IPCIsActive() || name != IPCGetName()) return 6;
    if (IPCStartup(name.c_str()) || IPCStartup("another")) return 7;  // second start-up
    TrelmChannel channel = ChannelCreate(9);
    if (channel == 0 || ChannelCreate(9) != 0) return 8;  // one channel per id
    if (IPCTryCleanup() || !IPCIsActive()) return 9;      // a channel is still open
    if (!ChannelDestroy(channel) || ChannelDestroy(channel)) return 10;
    if (!IPCTryCleanup() || IPCIsActive() || std::string(IPCGetName()) != "") return 11;
    // Released: the instance can be started again, under a longest name.
    const std::string longest = std::string(35 - name.size(), 'z') + name;
    if (!IPCStartup(longest.c_str()) || longest != IPCGetName()) return 12;
    return 0;
}

// argv[2]: a name to hold; argv[3]: parent; argv[4]: channel id. Holds the
// name, says so, and waits to be ended.
WL_CHILD_MAIN(holder) {
    if (argc < 5) return 90;
    if (!IPCStartup(Narrow(argv[2]).c_str())) return 91;
    TrelmChannel channel = ChannelCreate(static_cast<uint32_t>(_wtoi(argv[4])));
    std::vector<unsigned char> ready = Make(kReady);
    if (!ChannelSendRequest(channel, Narrow(argv[3]).c_str(), ready.data(),
                            uint32_t(ready.size())))
        return 93;
    Sleep(60000);
    return 0;
}

namespace {

// The parent's ring as a hostile writer sees it: the raw handshake over the
// pipe, then direct writes into the shared memory.
struct RawLink {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    unsigned char* base = nullptr;
    trelm::RingControl* control = nullptr;
    unsigned char* data = nullptr;
    uint32_t tail = 0;
    ULONG server = 0;
    uint32_t nonce = 0;

    bool Open(const std::string& parent, uint32_t id) {
        const std::string path = trelm::ListenPipeName(parent.c_str(), id);
        pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return false;
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        trelm::Hello hello = {};
        hello.magic = trelm::kHelloMagic;
        hello.version = trelm::kProtocolVersion;
        hello.channelId = id;
        hello.channelNonce = 77;
        strcpy(hello.name, IPCGetName());
        DWORD done = 0;
        if (!WriteFile(pipe, &hello, sizeof(hello), &done, nullptr)) return false;
        trelm::Welcome welcome = {};
        if (!ReadFile(pipe, &welcome, sizeof(welcome), &done, nullptr)) return false;
        GetNamedPipeServerProcessId(pipe, &server);
        nonce = welcome.channelNonce;
        HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                          trelm::RingObjectName(server, welcome.link).c_str());
        if (mapping == nullptr) return false;
        base = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (base == nullptr) return false;
        control = reinterpret_cast<trelm::RingControl*>(base);
        data = base + trelm::kRingDataOffset;
        return true;
    }

    // Writes a record with any header at all, then publishes `span` bytes.
    void Put(uint32_t length, uint32_t flags, uint32_t total, const void* payload, uint32_t copy,
             uint32_t span) {
        trelm::RecordHeader header = {length, flags, 0, total};
        const uint32_t offset = tail & (trelm::kRingDataSize - 1);
        memcpy(data + offset, &header, sizeof(header));
        memcpy(data + offset + sizeof(header), payload, copy);
        tail += span;
        Publish(tail);
    }

    // Publishes `value` as the tail and wakes the reader as a real writer would.
    void Publish(uint32_t value) {
        control->tail.store(value);
        uint32_t slots = control->readerWaiting.exchange(0);
        for (uint32_t slot = 0; slots != 0; ++slot, slots >>= 1) {
            if ((slots & 1) == 0) continue;
            HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                      trelm::WakeEventName(server, nonce, slot).c_str());
            if (event != nullptr) {
                SetEvent(event);
                CloseHandle(event);
            }
        }
    }

    // Waits until the reader has taken everything published, so that what
    // comes next is read on its own.
    bool WaitTaken() {
        return static_cast<bool>(WL_POLL_UNTIL(control->head.load() == tail, 20000));
    }

    void Good(const char* text) {
        const uint32_t length = uint32_t(strlen(text));
        Put(length, trelm::kKindOneWay | trelm::kFlagFirst | trelm::kFlagLast, length, text,
            length, trelm::RecordSpan(length));
    }
};

}  // namespace

// argv[2]: parent; argv[3]: channel id. Writes good and malformed records
// into the ring of a link to the parent, then an impossible tail.
WL_CHILD_MAIN(hostile) {
    if (argc < 4) return 90;
    const std::string parent = Narrow(argv[2]);
    const uint32_t id = static_cast<uint32_t>(_wtoi(argv[3]));
    if (!IPCStartup(OwnName().c_str())) return 91;
    RawLink link;
    if (!link.Open(parent, id)) return 92;
    using namespace trelm;
    const unsigned char junk[64] = {};
    link.Good("good 1");
    // A continuation without a start, a packet above the limit, a last
    // fragment that does not complete its packet, unknown flags and kind.
    link.Put(8, kKindOneWay | kFlagLast, 8, junk, 8, RecordSpan(8));
    link.Put(16, kKindOneWay | kFlagFirst, TRELM_MAX_PACKET + 1, junk, 16, RecordSpan(16));
    link.Put(16, kKindOneWay | kFlagFirst | kFlagLast, 32, junk, 16, RecordSpan(16));
    link.Put(8, kKindOneWay | kFlagFirst | kFlagLast | 0x1000, 8, junk, 8, RecordSpan(8));
    link.Put(8, 3 | kFlagFirst | kFlagLast, 8, junk, 8, RecordSpan(8));
    link.Good("good 2");
    // A response nobody asked for is dropped, never queued.
    link.Put(4, kKindResponse | kFlagFirst | kFlagLast, 4, "resp", 4, RecordSpan(4));
    // A first fragment whose packet is then abandoned for a new one.
    link.Put(8, kKindOneWay | kFlagFirst, 100, junk, 8, RecordSpan(8));
    link.Good("good 3");
    // A length that runs past what is published: everything published is
    // dropped with it.
    link.Put(4000, kKindOneWay | kFlagFirst | kFlagLast, 4000, junk, 0, 32);
    if (!link.WaitTaken()) return 93;
    link.Good("good 4");
    if (!link.WaitTaken()) return 94;
    // A tail the reader cannot believe ends the link.
    link.Publish(link.tail + kRingDataSize * 4);
    Sleep(60000);
    return 0;
}

// argv[2]: parent; argv[3]: channel id. Opens links to the parent over and
// over, keeping each; the exit code is how many were granted.
WL_CHILD_MAIN(greedy) {
    if (argc < 4) return 90;
    const std::string parent = Narrow(argv[2]);
    const uint32_t id = static_cast<uint32_t>(_wtoi(argv[3]));
    if (!IPCStartup(OwnName().c_str())) return 91;
    std::vector<RawLink> links(8);
    int granted = 0;
    for (RawLink& link : links)
        if (link.Open(parent, id)) ++granted;
    return granted;
}

// argv[2]: channel id. Holds its IPC name and serves that channel's pipe by
// hand: takes every connection and reads the hello, never answers. Sets the
// event "mute_<pid>" once it serves, and stays until killed.
WL_CHILD_MAIN(mute) {
    if (argc < 3) return 90;
    const std::string name = OwnName();
    if (!IPCStartup(name.c_str())) return 91;
    const std::string path =
        trelm::ListenPipeName(name.c_str(), static_cast<uint32_t>(_wtoi(argv[2])));
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE,
                                ("mute_" + std::to_string(GetCurrentProcessId())).c_str());
    std::vector<HANDLE> held;  // open and silent for the life of the process
    for (;;) {
        HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 92;
        SetEvent(ready);
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            unsigned char hello[sizeof(trelm::Hello) + 1];
            DWORD read = 0;
            ReadFile(pipe, hello, sizeof(hello), &read, nullptr);
        }
        held.push_back(pipe);
    }
}
