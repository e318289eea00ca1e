/*
 * Checks IPC names and spells the kernel object names built from them or from process and link
 * numbers. Processes meet on an object only if they derive the same string.
 */
#include "Names.h"

#include <cstring>

namespace trelm {

bool IsValidIpcName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    // Reads at most kNameBuffer bytes: 35 characters and a terminator pass, 36 characters do not.
    for (size_t i = 1; i < kNameBuffer; ++i)
        if (name[i] == '\0') return true;
    return false;
}

std::string HexName(const char* name) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Bytes are taken as unsigned, or those from 0x80 up could give a negative index; "Ab" becomes
    // "4162".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        hex += kDigits[*p >> 4];
        hex += kDigits[*p & 15];
    }
    return hex;
}

std::string ClaimObjectName(const char* name) { return "TrelmIPC." + HexName(name) + ".Name"; }

std::string ListenPipeName(const char* name, uint32_t id) {
    return "\\\\.\\pipe\\TrelmIPC." + HexName(name) + "." + std::to_string(id);
}

std::string RingObjectName(uint32_t pid, uint32_t link) {
    return "TrelmIPC." + std::to_string(pid) + "." + std::to_string(link) + ".Ring";
}

std::string SpaceEventName(uint32_t pid, uint32_t link) {
    return "TrelmIPC." + std::to_string(pid) + "." + std::to_string(link) + ".Space";
}

std::string WakeEventName(uint32_t pid, uint32_t channelNonce, uint32_t slot) {
    return "TrelmIPC." + std::to_string(pid) + ".c" + std::to_string(channelNonce) + ".Wake" +
           std::to_string(slot);
}

}  // namespace trelm
