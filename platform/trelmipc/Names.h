// IPC names and the kernel object names derived from them. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelm {

// Longest IPC name including its terminator (TRELM_NAME_BUFFER).
const size_t kNameBuffer = 36;

// True for a NUL-terminated name of 1 to kNameBuffer - 1 characters.
bool IsValidIpcName(const char* name);

// Hex spelling of an IPC name for use inside kernel object names, which are
// case-insensitive and reserve '\'; IPC names compare exactly.
std::string HexName(const char* name);

// The object that a started instance holds for as long as it owns `name`.
std::string ClaimObjectName(const char* name);
// The pipe on which channel `id` of the instance `name` accepts links.
std::string ListenPipeName(const char* name, uint32_t id);
// Objects a receiving process creates for one inbound link, and the wake
// events of one of its channels.
std::string RingObjectName(uint32_t pid, uint32_t link);
std::string SpaceEventName(uint32_t pid, uint32_t link);
std::string WakeEventName(uint32_t pid, uint32_t channelNonce, uint32_t slot);

}  // namespace trelm
