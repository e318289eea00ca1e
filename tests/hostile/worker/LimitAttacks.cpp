// Attacks on what the transport lets one peer take: the host's window
// thread, its memory, its link slots, the names of the objects it creates,
// and a send that waits for a reader that crawls. Each completes the
// handshake first and reports kDoneID with a count when it is in place.
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Names.h"
#include "WireLink.h"
#include "WorkerModes.h"

namespace hostile {
namespace {

DWORD AttackMs(const RawSession& s, DWORD defaultMs) {
    return s.Args().seconds != 0 ? s.Args().seconds * 1000 : defaultMs;
}

// Announcements of a picture for which no shared block exists, as fast as
// the host takes them.
uint32_t FailingAnnouncements(RawSession& s) {
    const DWORD length = AttackMs(s, 3000);
    const DWORD start = GetTickCount();
    uint32_t sent = 0;
    while (GetTickCount() - start < length) {
        for (int i = 0; i < 256; ++i) {
            Frame frame = s.Message(kMsgBitmapUpdate);
            frame.I32(7).I32(7);
            if (s.Link().Send(frame)) ++sent;
        }
    }
    return sent;
}

// Links under twenty names that this process claims, and set-ups that
// never say hello, all held while the host's other groups connect.
uint32_t ManyLinks(RawSession& s) {
    static std::vector<std::unique_ptr<WireLink>> held;
    uint32_t granted = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string name =
            "hl" + std::to_string(i) + "_" + std::to_string(GetCurrentProcessId());
        if (!ClaimName(name)) continue;
        std::unique_ptr<WireLink> link(new WireLink());
        if (link->Open(s.Link().HostName(), s.Args().channelID, name)) ++granted;
        held.push_back(std::move(link));
    }
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<WireLink> link(new WireLink());
        link->OpenSilent(s.Link().HostName(), s.Args().channelID);
        held.push_back(std::move(link));
    }
    return granted;
}

// On as many links as it gets, under its own name and one more it claims:
// the first fragment of a packet of the largest size, and then nothing.
uint32_t HalfSentPackets(RawSession& s) {
    static std::vector<std::unique_ptr<WireLink>> held;
    const std::string second = "hh_" + std::to_string(GetCurrentProcessId());
    ClaimName(second);
    const std::string names[] = {s.Link().Name(), second};
    std::vector<unsigned char> fragment(1024, 0x5A);
    uint32_t started = 0;
    for (const std::string& name : names) {
        for (int i = 0; i < 4; ++i) {
            std::unique_ptr<WireLink> link(new WireLink());
            if (link->Open(s.Link().HostName(), s.Args().channelID, name)) {
                const trelm::RecordHeader header = {uint32_t(fragment.size()),
                                                    trelm::kKindOneWay | trelm::kFlagFirst, 0,
                                                    TRELM_MAX_PACKET};
                link->Put(header, fragment.data());
                ++started;
            }
            held.push_back(std::move(link));
        }
    }
    return started;
}

// The names under which the host will make its next rings, and the wake
// events of its next channels, made first: rings as the host counts them
// (its pid and a number from 1), wake events as manual-reset events that
// are set for good, so a waiter that took one would never sleep.
uint32_t TakenNames(RawSession& s) {
    const DWORD host = HostPid(s.Link().HostName());
    uint32_t made = 0;
    for (uint32_t number = 1; number <= 3000; ++number) {
        HANDLE ring = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                         trelm::RingObjectName(host, number).c_str());
        if (ring != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) ++made;
    }
    for (uint32_t nonce = 1; nonce <= 16; ++nonce) {
        for (uint32_t slot = 0; slot < 32; ++slot) {
            HANDLE wake = CreateEventA(nullptr, TRUE, TRUE,
                                       trelm::WakeEventName(host, nonce, slot).c_str());
            if (wake != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) ++made;
        }
    }
    return made;  // every handle stays open for the life of the process
}


// Stops reading, makes the host answer on its window thread (each 4129
// draws a 4137) until our ring is full, then takes one record every 1.9 s,
// by moving the ring's head itself, as the slowest reader would. Ends the
// process when the time is up: its own reader cannot follow the ring any
// more.
uint32_t CrawlingReader(RawSession& s) {
    trelm::RingControl* ring = IncomingRing();
    if (ring == nullptr) return 0;
    const unsigned char* data = reinterpret_cast<unsigned char*>(ring) + trelm::kRingDataOffset;
    const DWORD length = AttackMs(s, 10000);
    const DWORD start = GetTickCount();
    DWORD lastStep = start;
    uint32_t sent = 0;
    while (GetTickCount() - start < length) {
        for (int i = 0; i < 512; ++i) {
            Frame request = s.Message(kMsgInitSession);
            request.I32(s.OwnID());
            if (s.Link().Send(request)) ++sent;
        }
        if (GetTickCount() - lastStep >= 1900) {
            lastStep = GetTickCount();
            const uint32_t head = ring->head.load();
            if (ring->tail.load() != head) {
                uint32_t recordLength = 0;
                memcpy(&recordLength, data + (head & (trelm::kRingDataSize - 1)), 4);
                if (recordLength < trelm::kRingDataSize)
                    ring->head.store(head + trelm::RecordSpan(recordLength));
            }
        } else {
            Sleep(1);
        }
    }
    s.Link().Send(s.Message(kDoneID).U32(sent));
    Sleep(500);
    Die(s);
}

// Reads nothing for a while (secs=, 4 s by default), then everything, and
// echoes each kEchoID's sequence number: what the host's sends delivered.
uint32_t PausedReader(RawSession& s) {
    Sleep(AttackMs(s, 4000));
    uint32_t echoed = 0;
    Packet packet;
    while (s.Link().Next(&packet, 2000)) {
        if (packet.MessageID() == kEchoID) {
            s.Link().Send(s.Message(kEchoReplyID).U32(static_cast<uint32_t>(packet.Int(12))));
            ++echoed;
        } else {
            s.HandleCommon(packet);
        }
    }
    return echoed;
}

// Dies as soon as its session is up, launch after launch.
uint32_t DieAfterHandshake(RawSession& s) { Die(s); }

// At the host's kEchoID: two drains' worth of kEchoReplyID (sequence
// numbers from 0), then kDoneID with their count, and the process ends at
// once: everything it said is queued in the host ahead of its end.
uint32_t LastWords(RawSession& s) {
    const uint32_t count = 2500;
    Packet packet;
    while (s.Link().Next(&packet, 60000)) {
        if (packet.MessageID() != kEchoID) {
            s.HandleCommon(packet);
            continue;
        }
        for (uint32_t seq = 0; seq < count; ++seq) s.Link().Send(s.Message(kEchoReplyID).U32(seq));
        s.Link().Send(s.Message(kDoneID).U32(count));
        ExitProcess(0);
    }
    return 0;
}

bool Handshake(RawSession& s) {
    if (!s.ReportUp()) return false;
    if (!s.AwaitInitSession(15000)) return false;
    return s.SendHello(kSurvive);
}

}  // namespace

bool RunLimitAttack(const std::string& mode, RawSession& s) {
    static const std::map<std::string, uint32_t (*)(RawSession&)> attacks = {
        {"flood4138", &FailingAnnouncements}, {"links", &ManyLinks},
        {"halfsent", &HalfSentPackets},       {"takennames", &TakenNames},
        {"crawl", &CrawlingReader},           {"pause", &PausedReader},
        {"storm", &DieAfterHandshake},     {"lastwords", &LastWords},
    };
    const auto it = attacks.find(mode);
    if (it == attacks.end()) return false;
    if (!Handshake(s)) return true;
    const uint32_t count = it->second(s);
    // Holds what it took until the test has looked.
    s.FinishAttack(count, 120000);
    return true;
}

}  // namespace hostile
