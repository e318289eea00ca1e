#include "manager/ChannelManager.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "channel/IPCChannel.h"
#include "group/GroupChannel.h"
#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"

namespace wl {
namespace {

std::atomic<ChannelManager*> instance{nullptr};
std::atomic<int32_t> ascendingCounter{0};

}  // namespace

ChannelManager& ChannelManager::Instance() {
    ChannelManager* current = instance;
    if (current != nullptr) return *current;
    ChannelManager* made = new ChannelManager();
    if (instance.compare_exchange_strong(current, made)) {
        SessionDirectory::Install(made);
        LaunchSettings::Install(made);
        return *made;
    }
    delete made;
    return *current;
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
    SessionDirectory::Install(nullptr);
    LaunchSettings::Install(nullptr);
    IPCChannel::UnregisterWindowClass();
    IPCChannel::SetUnloading(false);
}

ChannelManager::~ChannelManager() {
    for (uint32_t id = 0; id < kSlotCount; ++id) DestroyChannel(id);
}

GroupChannel* ChannelManager::GetChannel(uint32_t id) const {
    if (id >= kSlotCount) return nullptr;
    return slots_[id].load();
}

bool ChannelManager::AddChannel(uint32_t id, GroupChannel* channel) {
    return Add(id, channel, nullptr, nullptr);
}

bool ChannelManager::AddHostChannel(uint32_t id, IPCChannelClient* channel) {
    return Add(id, channel, channel, nullptr);
}

bool ChannelManager::AddWorkerChannel(uint32_t id, IPCChannelServer* channel) {
    return Add(id, channel, nullptr, channel);
}

bool ChannelManager::Add(uint32_t id, GroupChannel* channel, IPCChannelClient* host,
                         IPCChannelServer* worker) {
    if (id >= kSlotCount) return false;
    GroupChannel* empty = nullptr;
    if (!slots_[id].compare_exchange_strong(empty, channel)) return false;
    owners_[id].store(channel != nullptr ? channel->WindowThread().Get() : 0);
    hosts_[id].store(host);
    workers_[id].store(worker);
    return true;
}

IPCChannelClient* ChannelManager::GetHostChannel(uint32_t id) const {
    if (id >= kSlotCount) return nullptr;
    IPCChannelClient* host = hosts_[id].load();
    return host != nullptr && slots_[id].load() == host ? host : nullptr;
}

IPCChannelServer* ChannelManager::GetWorkerChannel(uint32_t id) const {
    if (id >= kSlotCount) return nullptr;
    IPCChannelServer* worker = workers_[id].load();
    return worker != nullptr && slots_[id].load() == worker ? worker : nullptr;
}

SessionChannel* ChannelManager::GetSessionChannel(uint32_t channelID) const {
    return GetChannel(channelID);
}

SessionRegistry* ChannelManager::GetSessionRegistry(uint32_t channelID) const {
    return GetHostChannel(channelID);
}

bool ChannelManager::IsOwnerThread(uint32_t id) const {
    if (id >= kSlotCount || slots_[id].load() == nullptr) return false;
    return owners_[id].load() == GetCurrentThreadId();
}

bool ChannelManager::DestroyChannel(uint32_t id) {
    if (id >= kSlotCount) return false;
    GroupChannel* const held = slots_[id].load();
    if (held == nullptr) return false;
    // The kinds first, each only if it is still this channel's.
    IPCChannelClient* host = hosts_[id].load();
    if (host != nullptr && host == held) hosts_[id].compare_exchange_strong(host, nullptr);
    IPCChannelServer* worker = workers_[id].load();
    if (worker != nullptr && worker == held) workers_[id].compare_exchange_strong(worker, nullptr);
    GroupChannel* channel = held;
    if (!slots_[id].compare_exchange_strong(channel, nullptr)) return false;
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
    // The old text ends up in copy, which was declared before guard and so is freed after the
    // unlock.
    serverAppConfig_.swap(copy);
    return true;
}

std::wstring ChannelManager::GetServerAppConfig() const {
    std::shared_lock<Lock> guard(configLock_);
    return serverAppConfig_;
}

int32_t NextAscendingID() {
    // fetch_add returns the value before the increment, so the first call gives 0; past 2147483647
    // it wraps to negative.
    return ascendingCounter.fetch_add(1);
}

}  // namespace wl
