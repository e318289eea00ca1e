// Ids of the library's own packet messages and the channel destination.
// Every other message id belongs to the applications.
#pragma once

#include <cstdint>

namespace wl {

// Host to worker.
constexpr int32_t kInitSessionID = 4129;          // int32: the sender's session id
constexpr int32_t kDestroySessionID = 4130;       // no fields
constexpr int32_t kQuitProcessID = 4131;          // no fields; to kChannelDestID
constexpr int32_t kHostValuesID = 4132;           // three 32-bit values
constexpr int32_t kResizeID = 4133;               // SIZE: cx, cy
// Worker to host.
constexpr int32_t kInitProcessCompleteID = 4136;  // std::string: the worker's IPC name
constexpr int32_t kInitSessionCompleteID = 4137;  // int32: the sender's session id
constexpr int32_t kBitmapUpdateID = 4138;         // SIZE of the shared bitmap

// Destination id of a packet addressed to the receiving channel itself rather
// than to one of its sessions (also the "sid=" of the worker command line).
constexpr int32_t kChannelDestID = 16777216;

// Destination id of a packet whose sender does not know its peer's id yet.
constexpr int32_t kUnknownDestID = 0;

}  // namespace wl
