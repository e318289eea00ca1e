// The two messages that set up a link over a channel's pipe. The connecting
// side sends Hello; the accepting side creates the ring the connector will
// write into and answers with Welcome. Portable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Names.h"

namespace trelm {

const uint32_t kHelloMagic = 0x4c485254;    // "TRHL"
const uint32_t kWelcomeMagic = 0x4c575254;  // "TRWL"
const uint32_t kProtocolVersion = 1;

struct Hello {
    uint32_t magic;
    uint32_t version;
    uint32_t channelId;     // must be the accepting channel's id
    uint32_t channelNonce;  // the connector's channel incarnation
    char name[kNameBuffer];  // the connector's IPC name
};

struct Welcome {
    uint32_t magic;
    uint32_t version;
    uint32_t channelNonce;  // the acceptor's channel incarnation (names its wake events)
    uint32_t link;          // names the ring and its space event
    uint32_t ringSize;
};

// Both travel through the pipe as their bytes, between processes of either
// width: fixed-width fields only, the same offsets in 32-bit and 64-bit code.
static_assert(sizeof(Hello) == 16 + kNameBuffer && offsetof(Hello, channelNonce) == 12 &&
                  offsetof(Hello, name) == 16,
              "Hello layout");
static_assert(sizeof(Welcome) == 20 && offsetof(Welcome, link) == 12 &&
                  offsetof(Welcome, ringSize) == 16,
              "Welcome layout");

}  // namespace trelm
