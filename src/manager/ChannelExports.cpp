// The exports that create, start and destroy channels, and the number counter.
#include "channel/IPCChannel.h"
#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"
#include "manager/ChannelManager.h"
#include "workerlink/channel.h"

namespace {

// A 32-bit id is cut to its low 16 bits; only 0 to 63 name a slot.
bool IsFreeSlot(unsigned int channelID, uint16_t* id) {
    *id = static_cast<uint16_t>(channelID);
    return *id < wl::ChannelManager::kSlotCount &&
           wl::ChannelManager::Instance().GetChannel(*id) == nullptr;
}

bool DestroyChannelExport(unsigned int channelID) {
    return wl::ChannelManager::Instance().DestroyChannel(static_cast<uint16_t>(channelID));
}

}  // namespace

WL_EXTERN_C WL_API bool WL_CALL CreateClientChannel(const char* name, unsigned int channelID) {
    uint16_t id = 0;
    if (name == nullptr || !IsFreeSlot(channelID, &id)) return false;
    wl::IPCChannelClient* channel = new wl::IPCChannelClient();
    channel->InitChannel(name, id);
    if (wl::ChannelManager::Instance().AddChannel(id, channel)) return true;
    delete channel;
    return false;
}

WL_EXTERN_C WL_API bool WL_CALL CreateServerChannel(const char* name, unsigned int channelID,
                                                    ServerStubFactory factory) {
    uint16_t id = 0;
    if (name == nullptr || !IsFreeSlot(channelID, &id)) return false;
    wl::IPCChannelServer* channel = new wl::IPCChannelServer();
    channel->InitChannel(name, id, factory);
    if (wl::ChannelManager::Instance().AddChannel(id, channel)) return true;
    delete channel;
    return false;
}

WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannel(unsigned int channelID) {
    return DestroyChannelExport(channelID);
}

WL_EXTERN_C WL_API bool WL_CALL DestroyServerChannel(unsigned int channelID) {
    return DestroyChannelExport(channelID);
}

WL_EXTERN_C WL_API bool WL_CALL InitServerByCommandLine(unsigned int channelID,
                                                        const wchar_t* commandLine) {
    wl::IPCChannelServer* channel = dynamic_cast<wl::IPCChannelServer*>(
        wl::ChannelManager::Instance().GetChannel(static_cast<uint16_t>(channelID)));
    // An empty slot, or a host channel, which has no start-up from a command line.
    if (channel == nullptr) return false;
    channel->InitServerByCommandLine(commandLine);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL SetServerAppConfig(const wchar_t* text) {
    return wl::ChannelManager::Instance().SetServerAppConfig(text);
}

WL_EXTERN_C WL_API int32_t WL_CALL GetAscendingID(void) {
    return wl::NextAscendingID();
}
