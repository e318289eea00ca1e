/*
 * Links to a host's channel without TrelmIPC's calls, through a pipe handshake and then direct
 * writes into a shared memory ring. Open sends a hello, reads the welcome and uses the server's
 * process id and the link number to find the ring; without a mapped ring Put does nothing. Put
 * copies a record at tail_, the writer's own running position, and Publish makes it visible and
 * wakes waiting readers. ClaimName is separate and registers an IPC name for this process.
 */
#include "WireLink.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Names.h"

namespace hostile {
namespace {

// The record TrelmIPC keeps under a claimed name (its NameClaim).
struct ClaimRecord {
    std::atomic<uint32_t> magic;
    uint32_t pid;
    uint32_t pidCheck;
};
const uint32_t kClaimMagic = 0x4d4c4354;
const DWORD kClaimSize = 64;

// Retries only while all pipe instances are busy, with up to 50 waits of 20 ms, about a second in
// all; other errors fail at once.
HANDLE ConnectPipe(const std::string& host, uint32_t channelID) {
    const std::string path = trelm::ListenPipeName(host.c_str(), channelID);
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            // In message mode one ReadFile takes one whole message, which the size check on the
            // welcome in Open builds on.
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
        WaitNamedPipeA(path.c_str(), 20);
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool ClaimName(const std::string& name) {
    // Kept for the life of the process, as an instance keeps its claim.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kClaimSize, trelm::ClaimObjectName(name.c_str()).c_str());
    // CreateFileMapping also succeeds for a name that exists, so the last error is what shows that
    // somebody else holds the claim.
    if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kClaimSize);
    if (view == nullptr) return false;
    ClaimRecord* record = static_cast<ClaimRecord*>(view);
    record->pid = GetCurrentProcessId();
    record->pidCheck = ~record->pid;
    // Stored last, so a reader that sees the magic also sees both pid fields filled in.
    record->magic.store(kClaimMagic);
    return true;
}

// Searches from the end because the channel name may itself contain underscores: view_1_4321 gives
// 4321. Without an underscore the result is 0.
DWORD HostPid(const std::string& hostName) {
    const size_t at = hostName.rfind('_');
    return at == std::string::npos ? 0 : std::strtoul(hostName.c_str() + at + 1, nullptr, 10);
}

// Each handle is checked on its own, since Open can fail halfway and leaves what it has opened to
// this destructor.
WireLink::~WireLink() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
}

bool WireLink::OpenSilent(const std::string& host, uint32_t channelID) {
    pipe_ = ConnectPipe(host, channelID);
    return pipe_ != INVALID_HANDLE_VALUE;
}

bool WireLink::Open(const std::string& host, uint32_t channelID, const std::string& name) {
    // The name must leave room for its terminator, because size() + 1 bytes are copied into the
    // hello.
    if (!OpenSilent(host, channelID) || name.size() >= trelm::kNameBuffer) return false;
    trelm::Hello hello = {};
    hello.magic = trelm::kHelloMagic;
    hello.version = trelm::kProtocolVersion;
    hello.channelId = channelID;
    hello.channelNonce = GetCurrentProcessId() ^ static_cast<uint32_t>(name.size() * 7919);
    std::memcpy(hello.name, name.c_str(), name.size() + 1);
    DWORD done = 0;
    if (!WriteFile(pipe_, &hello, sizeof(hello), &done, nullptr)) return false;
    trelm::Welcome welcome = {};
    if (!ReadFile(pipe_, &welcome, sizeof(welcome), &done, nullptr) || done != sizeof(welcome))
        return false;
    if (welcome.magic != trelm::kWelcomeMagic) return false;
    // The ring's object name is built from the server's process id, so this comes before the
    // mapping is opened. The nonce kept from the welcome later names the wake events.
    GetNamedPipeServerProcessId(pipe_, &server_);
    nonce_ = welcome.channelNonce;
    mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                trelm::RingObjectName(server_, welcome.link).c_str());
    if (mapping_ == nullptr) return false;
    base_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return base_ != nullptr;
}

// Masking replaces a modulo, which requires kRingDataSize to be a power of two. The header is
// copied in one piece, while the payload wraps byte by byte: in a 64-byte ring, the byte after
// position 63 lands at 0.
void WireLink::Put(const trelm::RecordHeader& header, const void* payload) {
    if (base_ == nullptr) return;
    unsigned char* data = base_ + trelm::kRingDataOffset;
    const uint32_t mask = trelm::kRingDataSize - 1;
    const uint32_t offset = tail_ & mask;
    std::memcpy(data + offset, &header, sizeof(header));
    for (uint32_t i = 0; i < header.length; ++i)
        data[(offset + sizeof(header) + i) & mask] = static_cast<const unsigned char*>(payload)[i];
    // tail_ keeps growing and is masked only for indexing.
    tail_ += trelm::RecordSpan(header.length);
    Publish();
}

void WireLink::Publish() {
    trelm::RingControl* control = reinterpret_cast<trelm::RingControl*>(base_);
    // The tail goes out before the waiting bits are taken, so a reader woken below finds the new
    // record.
    control->tail.store(tail_);
    uint32_t slots = control->readerWaiting.exchange(0);
    // Each set bit is one waiting reader slot: 0b101 signals the events of slots 0 and 2. The
    // exchange has already cleared the bits, so a reader has to set its bit again before its next
    // wait.
    for (uint32_t slot = 0; slots != 0; ++slot, slots >>= 1) {
        if ((slots & 1) == 0) continue;
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                  trelm::WakeEventName(server_, nonce_, slot).c_str());
        if (event != nullptr) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
}

}  // namespace hostile
