// The exports that create, start and destroy channels, and the number counter.
// Every false result sets the last error documented in workerlink/channel.h.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "channel/IPCChannel.h"
#include "common/DebugLog.h"
#include "group/CommandLine.h"
#include "group/IPCChannelClient.h"
#include "group/IPCChannelServer.h"
#include "manager/ChannelManager.h"
#include "workerlink/channel.h"

namespace {

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// A 32-bit id is cut to its low 16 bits; only 0 to 63 name a slot. The
// error for a slot that cannot take a new channel, or 0 for a free one.
DWORD CheckFreeSlot(unsigned int channelID, uint16_t* id) {
    *id = static_cast<uint16_t>(channelID);
    if (*id >= wl::ChannelManager::kSlotCount) return ERROR_INVALID_PARAMETER;
    if (wl::ChannelManager::Instance().GetChannel(*id) != nullptr) return ERROR_ALREADY_EXISTS;
    return 0;
}

// The first channel of a process names its IPC instance name_pid, which the
// transport takes only up to WL_MAX_IPC_NAME characters. Later channels share
// the instance, whatever their name.
bool IPCNameFits(const char* name) {
    if (IPCIsActive()) return true;
    char suffix[16] = {};
    std::snprintf(suffix, sizeof suffix, "_%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    return std::strlen(name) + std::strlen(suffix) <= WL_MAX_IPC_NAME;
}

DWORD CheckNewChannel(const char* name, unsigned int channelID, uint16_t* id) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD error = CheckFreeSlot(channelID, id)) return error;
    if (!IPCNameFits(name)) return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}

bool Add(uint16_t id, wl::IPCChannelClient* channel) {
    return wl::ChannelManager::Instance().AddHostChannel(id, channel);
}

bool Add(uint16_t id, wl::IPCChannelServer* channel) {
    return wl::ChannelManager::Instance().AddWorkerChannel(id, channel);
}

// Takes a new channel into its slot, or deletes it: one that did not start
// (its start-up set the last error) or lost the slot to another thread.
template <typename Channel>
bool AddStarted(uint16_t id, Channel* channel, bool started) {
    if (started && Add(id, channel)) return true;
    const DWORD error = started ? ERROR_ALREADY_EXISTS : GetLastError();
    delete channel;
    return Fail(error);
}

// A channel is destroyed on its own thread, which may be inside its dispatch
// at any moment: from another thread the call is refused.
DWORD CheckOwnedChannel(uint16_t id) {
    wl::ChannelManager& manager = wl::ChannelManager::Instance();
    if (manager.GetChannel(id) == nullptr) return ERROR_NOT_FOUND;
    if (!manager.IsOwnerThread(id)) return ERROR_INVALID_THREAD_ID;
    return 0;
}

bool DestroyChannelExport(unsigned int channelID) {
    const uint16_t id = static_cast<uint16_t>(channelID);
    if (const DWORD error = CheckOwnedChannel(id)) return Fail(error);
    return wl::ChannelManager::Instance().DestroyChannel(id) || Fail(ERROR_NOT_FOUND);
}

}  // namespace

WL_EXTERN_C WL_API bool WL_CALL CreateClientChannel(const char* name, unsigned int channelID) {
    uint16_t id = 0;
    if (const DWORD error = CheckNewChannel(name, channelID, &id)) return Fail(error);
    wl::IPCChannelClient* channel = new wl::IPCChannelClient();
    return AddStarted(id, channel, channel->InitChannel(name, id));
}

WL_EXTERN_C WL_API bool WL_CALL CreateServerChannel(const char* name, unsigned int channelID,
                                                    ServerStubFactory factory) {
    uint16_t id = 0;
    if (const DWORD error = CheckNewChannel(name, channelID, &id)) return Fail(error);
    wl::IPCChannelServer* channel = new wl::IPCChannelServer();
    return AddStarted(id, channel, channel->InitChannel(name, id, factory));
}

WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannel(unsigned int channelID) {
    return DestroyChannelExport(channelID);
}

WL_EXTERN_C WL_API bool WL_CALL DestroyServerChannel(unsigned int channelID) {
    return DestroyChannelExport(channelID);
}

WL_EXTERN_C WL_API bool WL_CALL DestroyClientChannelAndWait(unsigned int channelID,
                                                            uint32_t timeout) {
    const uint16_t id = static_cast<uint16_t>(channelID);
    if (const DWORD error = CheckOwnedChannel(id)) return Fail(error);
    wl::IPCChannelClient* channel = wl::ChannelManager::Instance().GetHostChannel(id);
    if (channel == nullptr) return Fail(ERROR_NOT_FOUND);
    // From inside its own dispatch the wait would hold up the very thread
    // that the channel's events run on.
    if (channel->IsDispatching()) return Fail(ERROR_BUSY);
    const bool clean = channel->QuitWorkersAndWait(timeout);
    wl::ChannelManager::Instance().DestroyChannel(id);
    return clean || Fail(ERROR_TIMEOUT);
}

WL_EXTERN_C WL_API bool WL_CALL InitServerByCommandLine(unsigned int channelID,
                                                        const wchar_t* commandLine) {
    const uint16_t id = static_cast<uint16_t>(channelID);
    if (wl::ChannelManager::Instance().GetChannel(id) == nullptr) return Fail(ERROR_NOT_FOUND);
    wl::IPCChannelServer* channel = wl::ChannelManager::Instance().GetWorkerChannel(id);
    // A host channel has no start-up from a command line.
    if (channel == nullptr) return Fail(ERROR_NOT_SUPPORTED);
    // True whatever the line holds (callers rely on it); the channel logs what
    // is missing and leaves ERROR_BAD_ARGUMENTS as the last error.
    channel->InitServerByCommandLine(commandLine);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL SetServerAppConfig(const wchar_t* text) {
    return wl::ChannelManager::Instance().SetServerAppConfig(text) || Fail(ERROR_INVALID_PARAMETER);
}

WL_EXTERN_C WL_API bool WL_CALL SetGroupLaunchArguments(unsigned int channelID, uint32_t groupID,
                                                        const wchar_t* text, uint32_t flags) {
    wl::IPCChannelClient* channel =
        wl::ChannelManager::Instance().GetHostChannel(static_cast<uint16_t>(channelID));
    if (channel == nullptr) return Fail(ERROR_NOT_FOUND);
    if (groupID >= wl::IPCChannelClient::kGroupIDLimit || (flags & ~WL_LAUNCH_CHANNEL_ID) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!channel->IsOwnerThread()) return Fail(ERROR_INVALID_THREAD_ID);
    return channel->SetGroupLaunchArguments(groupID, text, (flags & WL_LAUNCH_CHANNEL_ID) != 0) ||
           Fail(ERROR_INVALID_PARAMETER);
}

WL_EXTERN_C WL_API bool WL_CALL GetCommandLineChannelID(const wchar_t* commandLine,
                                                        unsigned int* channelID) {
    if (commandLine == nullptr || channelID == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring value = wl::GetCommandLineValue(commandLine, L"channelid=");
    if (value.empty()) return Fail(ERROR_NOT_FOUND);
    if (value.size() > 2 || value.find_first_not_of(L"0123456789") != std::wstring::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    const unsigned int id = static_cast<unsigned int>(std::stoul(value));
    if (id > 63) return Fail(ERROR_INVALID_PARAMETER);
    *channelID = id;
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL SetRelaunchSpacing(unsigned int channelID, uint32_t spacing) {
    wl::IPCChannelClient* channel =
        wl::ChannelManager::Instance().GetHostChannel(static_cast<uint16_t>(channelID));
    if (channel == nullptr) return Fail(ERROR_NOT_FOUND);
    channel->SetRelaunchSpacing(spacing);
    return true;
}

WL_EXTERN_C WL_API bool WL_CALL SetChannelDelivery(unsigned int channelID, uint32_t mode) {
    const uint16_t id = static_cast<uint16_t>(channelID);
    if (const DWORD error = CheckOwnedChannel(id)) return Fail(error);
    // The channel's thread runs this call: the channel cannot go meanwhile.
    return wl::ChannelManager::Instance().GetChannel(id)->SetDelivery(mode);
}

WL_EXTERN_C WL_API int32_t WL_CALL GetAscendingID(void) {
    return wl::NextAscendingID();
}

WL_EXTERN_C WL_API bool WL_CALL SetDebugLogCallback(WlLogCallback callback, void* context) {
    wl::SetDebugLogSink(callback, context);
    return true;
}
