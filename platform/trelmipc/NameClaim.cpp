/*
 * Claims an IPC name by creating a named mapping and publishing this process's id in it, so that
 * other processes can look the owner up. Take fails if the mapping already exists; OwnerOf only
 * opens and reads it. The writer stores magic last with release and the reader loads it first with
 * acquire, so a half-written record reads as no owner.
 */
#include "NameClaim.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Names.h"

namespace trelm {
namespace {

struct ClaimRecord {
    std::atomic<uint32_t> magic;  // written last
    // Written before magic, read once each by the reader.
    std::atomic<uint32_t> pid;
    std::atomic<uint32_t> pidCheck;  // ~pid
};

// Read by processes of either width.
static_assert(sizeof(ClaimRecord) == 12 && offsetof(ClaimRecord, pidCheck) == 8,
              "ClaimRecord layout");

const uint32_t kClaimMagic = 0x4d4c4354;  // "TCLM"
const DWORD kClaimSize = 64;

}  // namespace

bool NameClaim::Take(const char* name) {
    // Without this, taking a name this object already holds would find its own mapping and fail.
    Release();
    wl::ScopedHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                kClaimSize, ClaimObjectName(name).c_str()));
    // Creation also succeeds on an existing mapping, so the last error decides; returning closes
    // the handle, which would otherwise help keep the name taken.
    if (!mapping || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    wl::ScopedMapView view(MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, kClaimSize));
    if (!view) return false;
    ClaimRecord* record = static_cast<ClaimRecord*>(view.Get());
    const uint32_t self = GetCurrentProcessId();
    record->pid.store(self, std::memory_order_relaxed);
    record->pidCheck.store(~self, std::memory_order_relaxed);
    record->magic.store(kClaimMagic, std::memory_order_release);
    mapping_ = std::move(mapping);
    view_ = std::move(view);
    return true;
}

void NameClaim::Release() {
    view_.Close();
    mapping_.Close();
}

DWORD NameClaim::OwnerOf(const char* name) {
    wl::ScopedHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, ClaimObjectName(name).c_str()));
    if (!mapping) return 0;
    wl::ScopedMapView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, kClaimSize));
    if (!view) return 0;
    const ClaimRecord* record = static_cast<const ClaimRecord*>(view.Get());
    if (record->magic.load(std::memory_order_acquire) != kClaimMagic) return 0;
    const uint32_t pid = record->pid.load(std::memory_order_relaxed);
    const uint32_t check = record->pidCheck.load(std::memory_order_relaxed);
    // For pid 0x1234 the check must be 0xFFFFEDCB.
    return check == ~pid ? pid : 0;
}

}  // namespace trelm
