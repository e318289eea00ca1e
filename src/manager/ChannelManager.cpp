#include "manager/ChannelManager.h"

#include <mutex>
#include <shared_mutex>

#include "channel/IPCChannel.h"

namespace wl {
namespace {

ChannelManager* volatile instance = nullptr;
volatile LONG ascendingCounter = 0;

}  // namespace

ChannelManager& ChannelManager::Instance() {
    ChannelManager* current = instance;
    if (current != nullptr) return *current;
    ChannelManager* made = new ChannelManager();
    void* previous = InterlockedCompareExchangePointer(
        reinterpret_cast<void* volatile*>(&instance), made, nullptr);
    if (previous == nullptr) {
        ChannelDirectory::Install(made);
        return *made;
    }
    delete made;
    return *static_cast<ChannelManager*>(previous);
}

void ChannelManager::DestroyInstance() {
    ChannelManager* current = instance;
    if (current == nullptr) return;
    IPCChannel::SetUnloading(true);
    // The manager stays reachable while its channels go: their teardown
    // (ending sessions) looks channels up and must find the emptied slots,
    // not make a second manager.
    delete current;
    instance = nullptr;
    ChannelDirectory::Install(nullptr);
    IPCChannel::UnregisterWindowClass();
    IPCChannel::SetUnloading(false);
}

ChannelManager::~ChannelManager() {
    for (uint32_t id = 0; id < kSlotCount; ++id) DestroyChannel(id);
}

IPCChannel* ChannelManager::GetChannel(uint32_t id) const {
    if (id >= kSlotCount) return nullptr;
    return slots_[id];
}

bool ChannelManager::AddChannel(uint32_t id, IPCChannel* channel) {
    if (id >= kSlotCount) return false;
    void* previous = InterlockedCompareExchangePointer(
        reinterpret_cast<void* volatile*>(&slots_[id]), channel, nullptr);
    return previous == nullptr;
}

bool ChannelManager::DestroyChannel(uint32_t id) {
    if (id >= kSlotCount) return false;
    IPCChannel* channel = static_cast<IPCChannel*>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&slots_[id]), nullptr));
    if (channel == nullptr) return false;
    if (channel->IsDispatching())
        channel->DestroyAfterDispatch();
    else
        delete channel;
    return true;
}

bool ChannelManager::SetServerAppConfig(const wchar_t* text) {
    if (text == nullptr) return false;
    std::wstring copy(text);
    std::lock_guard<Lock> guard(configLock_);
    serverAppConfig_.swap(copy);
    return true;
}

std::wstring ChannelManager::GetServerAppConfig() const {
    std::shared_lock<Lock> guard(configLock_);
    return serverAppConfig_;
}

int32_t NextAscendingID() {
    return InterlockedExchangeAdd(&ascendingCounter, 1);
}

}  // namespace wl
