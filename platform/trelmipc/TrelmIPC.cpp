// The exported calls: each translates handles and results and forwards to the
// classes behind them. No exception leaves the DLL: a failure to allocate
// inside a call fails that call.
#include "TrelmIPC.h"

#include <windows.h>

#include <memory>

#include "Channel.h"
#include "Clock.h"
#include "HandleTable.h"
#include "Instance.h"
#include "PacketPool.h"
#include "SharedMemory.h"

namespace {

using trelm::Channel;
using trelm::Instance;

// Made on the first call, which C++ lets just one thread run, and held through a pointer that is
// never deleted. No static destructor tears the table down, so code that still uses a handle
// during process exit finds the table in place.
trelm::HandleTable<trelm::SharedMemory>& MemoryTable() {
    static trelm::HandleTable<trelm::SharedMemory>* table =
        new trelm::HandleTable<trelm::SharedMemory>();
    return *table;
}

// A null block becomes handle 0 and takes no table entry. The table holds shared_ptrs so that a
// call can keep its own reference while another thread disconnects the handle.
TrelmMemory AddMemory(std::unique_ptr<trelm::SharedMemory> block) {
    if (!block) return 0;
    return MemoryTable().Add(std::shared_ptr<trelm::SharedMemory>(std::move(block)));
}

// The longest a wait on a handle that is not (or no longer) a channel takes:
// a caller that loops on it must not spin, and must not be held up either.
const DWORD kDeadHandleWaitMs = 20;

}  // namespace

extern "C" {

TRELMIPC_API int TRELMIPC_CALL IPCIsActive(void) { return Instance::Get().IsActive() ? 1 : 0; }

// The caller may be C code, through which a C++ exception must not unwind, so the catch turns it
// into the same 0 as a refused name.
TRELMIPC_API int TRELMIPC_CALL IPCStartup(const char* name) {
    try {
        return Instance::Get().Startup(name) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API const char* TRELMIPC_CALL IPCGetName(void) { return Instance::Get().Name(); }

TRELMIPC_API int TRELMIPC_CALL IPCTryCleanup(void) {
    try {
        return Instance::Get().TryCleanup() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API TrelmChannel TRELMIPC_CALL ChannelCreate(uint32_t id) {
    try {
        return Instance::Get().CreateChannel(id);
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API int TRELMIPC_CALL ChannelDestroy(TrelmChannel channel) {
    try {
        return Instance::Get().DestroyChannel(channel) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The shared_ptr keeps the Channel object alive for the whole wait, so a ChannelDestroy on another
// thread cannot free it under this call.
TRELMIPC_API int TRELMIPC_CALL ChannelWaitForEvent(TrelmChannel channel, uint32_t timeoutMs) {
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        if (target == nullptr) {
            // Sleeps the shorter of the two times: a time-out of 5 sleeps 5 ms, while 500 or
            // TRELM_WAIT_INFINITE sleeps 20 ms.
            Sleep(timeoutMs < kDeadHandleWaitMs ? timeoutMs : kDeadHandleWaitMs);
            return TRELM_EVENT_TIMEOUT;
        }
        return target->WaitForEvent(timeoutMs);
    } catch (...) {
        return TRELM_EVENT_TIMEOUT;
    }
}

// NULL stands for a dead handle or an exception as well as for an empty queue, so a caller cannot
// tell from it that the channel is gone.
TRELMIPC_API SharePacket* TRELMIPC_CALL ChannelGetRecvPacket(TrelmChannel channel) {
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        return target == nullptr ? nullptr : target->TakePacket();
    } catch (...) {
        return nullptr;
    }
}

TRELMIPC_API int TRELMIPC_CALL ChannelGetDisconnect(TrelmChannel channel, char* name) {
    // Refused before the lookup, so a call without a buffer leaves a pending notice where it is.
    if (name == nullptr) return 0;
    // Written before the lookup, so a dead handle still leaves the caller an empty, terminated
    // string.
    name[0] = '\0';
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        return target != nullptr && target->TakeDisconnect(name) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API void TRELMIPC_CALL DestroySharePacket(SharePacket* packet) {
    trelm::PacketPool::Free(packet);
}

TRELMIPC_API int TRELMIPC_CALL ChannelSendRequest(TrelmChannel channel, const char* peer,
                                                  const void* data, uint32_t size) {
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        return target != nullptr && target->SendRequest(peer, data, size) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Failure is -1 here, not 0 as in the other sends, because 0 already means time-out.
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequestSync(TrelmChannel channel, const char* peer,
                                                      const void* data, uint32_t size,
                                                      SharePacket** response, uint32_t waitMs,
                                                      uint32_t reserved1, uint32_t reserved2) {
    if (response == nullptr) return -1;
    *response = nullptr;
    // Checked after *response is cleared, so this refusal and a dead handle both leave NULL rather
    // than an old pointer that the caller might free again.
    if (reserved1 != 0 || reserved2 != 0) return -1;
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        if (target == nullptr) return -1;
        return target->SendRequestSync(peer, data, size, response, waitMs);
    } catch (...) {
        return -1;
    }
}

TRELMIPC_API int TRELMIPC_CALL ChannelSendResponse(TrelmChannel channel, const char* peer,
                                                   const void* data, uint32_t size,
                                                   int32_t serial) {
    try {
        std::shared_ptr<Channel> target = Instance::Get().FindChannel(channel);
        return target != nullptr && target->SendResponse(peer, data, size, serial) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryCreate(const char* name, uint32_t size) {
    try {
        return AddMemory(trelm::SharedMemory::Create(name, size));
    } catch (...) {
        return 0;
    }
}

TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryOpen(const char* name) {
    try {
        return AddMemory(trelm::SharedMemory::Open(name));
    } catch (...) {
        return 0;
    }
}

// The local reference ends with the call, so the returned address rests on the table's entry and
// must not be used after ShareMemoryDisconnect.
TRELMIPC_API void* TRELMIPC_CALL ShareMemoryGetData(TrelmMemory memory) {
    std::shared_ptr<trelm::SharedMemory> block = MemoryTable().Find(memory);
    return block ? block->Data() : nullptr;
}

TRELMIPC_API uint32_t TRELMIPC_CALL ShareMemoryGetSize(TrelmMemory memory) {
    std::shared_ptr<trelm::SharedMemory> block = MemoryTable().Find(memory);
    return block ? block->Size() : 0;
}

// Drops the table's reference. A size or data call running on another thread holds its own until
// it returns, so the block outlives that call.
TRELMIPC_API int TRELMIPC_CALL ShareMemoryDisconnect(TrelmMemory memory) {
    return MemoryTable().Remove(memory) ? 1 : 0;
}

}  // extern "C"
