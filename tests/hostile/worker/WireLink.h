// Links to the host's channel made by hand, below TrelmIPC's calls: the
// pipe handshake, then direct writes into the ring the host made for us.
// What a compromised worker can do with the transport's own wire format.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>

#include "Handshake.h"
#include "RingLayout.h"

namespace hostile {

// Makes this process the owner of the IPC name `name` as TrelmIPC records it,
// without an IPC instance: the host then takes links under that name as ours.
bool ClaimName(const std::string& name);

// The host's process id, from its IPC name (channel name, "_", pid).
DWORD HostPid(const std::string& hostName);

class WireLink {
public:
    WireLink() = default;
    ~WireLink();
    WireLink(const WireLink&) = delete;
    WireLink& operator=(const WireLink&) = delete;

    // Connects to channel `channelID` of `host` and says hello as `name`;
    // true once the host has made our ring and it is mapped.
    bool Open(const std::string& host, uint32_t channelID, const std::string& name);
    // Connects the pipe and says nothing: a set-up that the host has to
    // time out.
    bool OpenSilent(const std::string& host, uint32_t channelID);

    // Writes one record with `header` and `length` payload bytes from
    // `payload`, publishes it and wakes the host's reader.
    void Put(const trelm::RecordHeader& header, const void* payload);

private:
    void Publish();

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
    unsigned char* base_ = nullptr;
    uint32_t tail_ = 0;
    ULONG server_ = 0;
    uint32_t nonce_ = 0;
};

}  // namespace hostile
