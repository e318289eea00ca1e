// The exported calls: each translates handles and results and forwards to the
// classes behind them. No exception leaves the DLL.
#include "TrelmIPC.h"

#include <windows.h>

#include <memory>

#include "HandleTable.h"
#include "SharedMemory.h"

namespace {

trelm::HandleTable<trelm::SharedMemory>& MemoryTable() {
    static trelm::HandleTable<trelm::SharedMemory> table;
    return table;
}

TrelmMemory AddMemory(std::unique_ptr<trelm::SharedMemory> block) {
    if (!block) return 0;
    return MemoryTable().Add(std::shared_ptr<trelm::SharedMemory>(std::move(block)));
}

}  // namespace

extern "C" {

TRELMIPC_API int TRELMIPC_CALL IPCIsActive(void) { return 0; }
TRELMIPC_API int TRELMIPC_CALL IPCStartup(const char* name) { return 0; }
TRELMIPC_API const char* TRELMIPC_CALL IPCGetName(void) { return ""; }
TRELMIPC_API int TRELMIPC_CALL IPCTryCleanup(void) { return 0; }

TRELMIPC_API TrelmChannel TRELMIPC_CALL ChannelCreate(uint32_t id) { return 0; }
TRELMIPC_API int TRELMIPC_CALL ChannelDestroy(TrelmChannel channel) { return 0; }
TRELMIPC_API int TRELMIPC_CALL ChannelWaitForEvent(TrelmChannel channel, uint32_t timeoutMs) {
    Sleep(timeoutMs == TRELM_WAIT_INFINITE ? 1000 : timeoutMs);
    return TRELM_EVENT_TIMEOUT;
}
TRELMIPC_API SharePacket* TRELMIPC_CALL ChannelGetRecvPacket(TrelmChannel channel) {
    return nullptr;
}
TRELMIPC_API int TRELMIPC_CALL ChannelGetDisconnect(TrelmChannel channel, char* name) {
    if (name != nullptr) name[0] = '\0';
    return 0;
}
TRELMIPC_API void TRELMIPC_CALL DestroySharePacket(SharePacket* packet) {}
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequest(TrelmChannel channel, const char* peer,
                                                  const void* data, uint32_t size) {
    return 0;
}
TRELMIPC_API int TRELMIPC_CALL ChannelSendRequestSync(TrelmChannel channel, const char* peer,
                                                      const void* data, uint32_t size,
                                                      SharePacket** response, uint32_t waitMs,
                                                      uint32_t reserved1, uint32_t reserved2) {
    if (response != nullptr) *response = nullptr;
    return -1;
}
TRELMIPC_API int TRELMIPC_CALL ChannelSendResponse(TrelmChannel channel, const char* peer,
                                                   const void* data, uint32_t size,
                                                   int32_t serial) {
    return 0;
}

TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryCreate(const char* name, uint32_t size) {
    return AddMemory(trelm::SharedMemory::Create(name, size));
}

TRELMIPC_API TrelmMemory TRELMIPC_CALL ShareMemoryOpen(const char* name) {
    return AddMemory(trelm::SharedMemory::Open(name));
}

TRELMIPC_API void* TRELMIPC_CALL ShareMemoryGetData(TrelmMemory memory) {
    std::shared_ptr<trelm::SharedMemory> block = MemoryTable().Find(memory);
    return block ? block->Data() : nullptr;
}

TRELMIPC_API uint32_t TRELMIPC_CALL ShareMemoryGetSize(TrelmMemory memory) {
    std::shared_ptr<trelm::SharedMemory> block = MemoryTable().Find(memory);
    return block ? block->Size() : 0;
}

TRELMIPC_API int TRELMIPC_CALL ShareMemoryDisconnect(TrelmMemory memory) {
    return MemoryTable().Remove(memory) ? 1 : 0;
}

}  // extern "C"
