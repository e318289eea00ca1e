// Shared by the transport tests and their child roles.
//
// A child "peer" takes command packets: byte 0 is the command, bytes 1..4 a
// little-endian argument, the rest is data.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TrelmIPC.h"

namespace trelmtest {

enum Command : char {
    kReady = 'R',     // peer -> parent: the peer's IPC name follows
    kEcho = 'E',      // echo the packet back, one-way, on the same channel
    kEchoLater = 'L', // echo it after spinning for `arg` microseconds
    kAnswer = 'S',    // (sync) answer "A" + the packet, after `arg` ms
    kSilent = 'N',    // (sync) never answer
    kKill = 'K',      // TerminateProcess itself
    kExit = 'X',      // ExitProcess without closing anything
    kDestroy = 'D',   // destroy this channel
    kQuit = 'Q',      // close everything, clean up and return 0
    kCount = 'C',     // answer (one-way) with the number of packets seen here
    kSendBack = 'B',  // send back `arg` bytes of Pattern(arg) one-way
    kBurst = 'U',     // send back `arg` one-way kBurst packets, numbered from 0
};

inline std::vector<unsigned char> Make(Command command, uint32_t arg = 0,
                                       const void* data = nullptr, size_t size = 0) {
    std::vector<unsigned char> packet(5 + size);
    packet[0] = static_cast<unsigned char>(command);
    memcpy(&packet[1], &arg, 4);
    if (size != 0) memcpy(&packet[5], data, size);
    return packet;
}

inline uint32_t ArgOf(const SharePacket* packet) {
    uint32_t arg = 0;
    if (packet->dataSize >= 5) memcpy(&arg, static_cast<const char*>(packet->data) + 1, 4);
    return arg;
}

inline char CommandOf(const SharePacket* packet) {
    return packet->dataSize >= 1 ? static_cast<const char*>(packet->data)[0] : 0;
}

// Bytes that differ with position and with `seed`.
inline void FillPattern(unsigned char* data, size_t size, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<unsigned char>(x >> 16);
    }
}

inline std::vector<unsigned char> Pattern(size_t size, uint32_t seed) {
    std::vector<unsigned char> data(size);
    if (size != 0) FillPattern(data.data(), size, seed);
    return data;
}

inline std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(*text);
    return out;
}

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Waits up to `timeoutMs` for the next packet on `channel`.
inline SharePacket* NextPacket(TrelmChannel channel, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) return nullptr;
        ChannelWaitForEvent(channel, timeoutMs - spent);
    }
}

}  // namespace trelmtest
