/*
 * Runs one thread on a completion port. A completion with an OVERLAPPED leads to its IoOp; a wake
 * packet carries none and only makes the loop look at the tick again. Start must succeed before
 * the other methods are used, since they need the port.
 */
#include "IoService.h"

#include <process.h>

namespace trelm {
namespace {

const ULONG_PTR kIoKey = 0;
const ULONG_PTR kPostedKey = 1;  // the byte count carries the error
const ULONG_PTR kWakeKey = 2;

}  // namespace

bool IoService::Start(std::function<bool()> tick) {
    tick_ = std::move(tick);
    // The tick and the port are set before the thread starts, because Run uses both without a
    // lock.
    port_.Reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port_) return false;
    thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadMain, this, 0, nullptr)));
    return thread_.IsValid();
}

void IoService::RequestTicks() {
    // Only the request that turns ticking_ on posts a packet, to end a wait that may be INFINITE.
    if (!ticking_.exchange(true)) PostQueuedCompletionStatus(port_.Get(), 0, kWakeKey, nullptr);
}

bool IoService::Associate(HANDLE handle) {
    return CreateIoCompletionPort(handle, port_.Get(), kIoKey, 0) == port_.Get();
}

void IoService::Issued(IoOp* op, BOOL ok, DWORD error) {
    if (ok || error == ERROR_IO_PENDING) return;
    if (error == ERROR_PIPE_CONNECTED) error = 0;
    // The packet has no error field, so the error travels as the byte count and Run swaps it back.
    PostQueuedCompletionStatus(port_.Get(), error, kPostedKey, &op->slot_.overlapped);
}

unsigned __stdcall IoService::ThreadMain(void* self) {
    static_cast<IoService*>(self)->Run();
    return 0;
}

void IoService::Run() {
    DWORD lastTick = GetTickCount();
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped,
                                            ticking_ ? kTickMs : INFINITE);
        DWORD error = ok ? 0 : GetLastError();
        if (overlapped != nullptr) {
            if (key == kPostedKey) {
                error = bytes;
                bytes = 0;
            }
            reinterpret_cast<IoOp::Slot*>(overlapped)->op->OnIoComplete(error, bytes);
        }
        // The unsigned difference survives the counter's wrap: from 0xFFFFFFF0 to 0x100 it is 272,
        // which is due at 250.
        if (ticking_ && GetTickCount() - lastTick >= kTickMs) {
            lastTick = GetTickCount();
            // Cleared first: a request made during the tick is kept.
            ticking_ = false;
            if (tick_()) ticking_ = true;
        }
    }
}

}  // namespace trelm
