/*
 * Sets up what two processes share, a memory block and its events: the host creates them, the
 * child opens them under the same name. Both sides must pass the same name and dataBytes, and the
 * host's Create has to finish first, because Open neither waits nor retries.
 */
#include "RawChannel.h"

#include <string.h>

#include <new>

namespace bench {
namespace {

const wchar_t* const kEventSuffix[RawChannel::kEventCount] = {L"_ping", L"_pong", L"_ready",
                                                              L"_done"};

}  // namespace

bool RawChannel::Create(const std::wstring& name, uint32_t dataBytes) {
    const uint64_t total = uint64_t(kDataOffset) + dataBytes;
    // The sum is 64-bit, so a dataBytes near 4 GiB cannot wrap. The bound also keeps the size's
    // high half, passed as 0 below, correct.
    if (total > 0x7FFFFFFFu) return false;
    mapping_.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(total), name.c_str()));
    // Creating a name that exists still yields a valid handle; only the last error reveals a block
    // that is not fresh.
    if (!mapping_ || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    view_.Reset(MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(total)));
    if (!view_) return false;
    dataBytes_ = dataBytes;
    new (view_.Get()) RawControl();
    return MakeEvents(name, true);
}

bool RawChannel::Open(const std::wstring& name, uint32_t dataBytes) {
    mapping_.Reset(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
    if (!mapping_) return false;
    view_.Reset(MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0,
                              static_cast<SIZE_T>(kDataOffset) + dataBytes));
    if (!view_) return false;
    dataBytes_ = dataBytes;
    return MakeEvents(name, false);
}

bool RawChannel::MakeEvents(const std::wstring& name, bool create) {
    for (int i = 0; i < kEventCount; ++i) {
        std::wstring eventName = name + kEventSuffix[i];
        events_[i].Reset(create ? CreateEventW(nullptr, FALSE, FALSE, eventName.c_str())
                                : OpenEventW(EVENT_ALL_ACCESS, FALSE, eventName.c_str()));
        if (!events_[i]) return false;
    }
    return true;
}

}  // namespace bench
