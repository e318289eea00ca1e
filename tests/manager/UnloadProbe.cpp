// A DLL built from the channel core and the library's own DllMain, so that
// a child process can load and unload it with live channels.
#include <windows.h>

#include "TestChannel.h"
#include "manager/ChannelManager.h"

using DestroyedCallback = void(__cdecl*)(unsigned channelID);

// Makes and starts a channel in slot `channelID`; `destroyed` (may be null)
// is called from its destructor. Bit 0: the channel has its window; bit 1:
// its listener runs; -1: the slot was taken.
extern "C" __declspec(dllexport) int __cdecl ProbeCreateChannel(unsigned channelID,
                                                                const char* name,
                                                                DestroyedCallback destroyed) {
    wltest::TestChannel* channel = new wltest::TestChannel();
    if (destroyed != nullptr) channel->onDestroy = [destroyed, channelID] { destroyed(channelID); };
    channel->Init(name, static_cast<uint16_t>(channelID));
    const int state = (channel->GetTransport().GetWindow() != nullptr ? 1 : 0) |
                      (channel->GetTransport().ListenerStarted() ? 2 : 0);
    if (!wl::ChannelManager::Instance().AddChannel(channelID, channel)) {
        delete channel;
        return -1;
    }
    return state;
}

// Whether a channel timer reaches the channel in slot `channelID`: the
// window procedure that the channel's window runs is this module's.
extern "C" __declspec(dllexport) bool __cdecl ProbeTimerFires(unsigned channelID) {
    auto* channel =
        static_cast<wltest::TestChannel*>(wl::ChannelManager::Instance().GetChannel(channelID));
    if (channel == nullptr) return false;
    channel->timers.clear();
    channel->PostTimer(101, 10, channelID);
    return static_cast<bool>(WL_PUMP_UNTIL(!channel->timers.empty(), 2000));
}
