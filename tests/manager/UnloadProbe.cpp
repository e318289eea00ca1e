// A DLL built from the channel core and the library's own DllMain, so that
// a child process can load and unload it with live channels.
#include <windows.h>

#include "TestChannel.h"
#include "manager/ChannelManager.h"

using DestroyedCallback = void(__cdecl*)(unsigned channelID);

// Makes and starts a channel in slot `channelID`; `destroyed` (may be null)
// is called from its destructor. True when it has a window and a listener.
extern "C" __declspec(dllexport) bool __cdecl ProbeCreateChannel(unsigned channelID,
                                                                 const char* name,
                                                                 DestroyedCallback destroyed) {
    wltest::TestChannel* channel = new wltest::TestChannel();
    if (destroyed != nullptr) channel->onDestroy = [destroyed, channelID] { destroyed(channelID); };
    channel->Init(name, static_cast<uint16_t>(channelID));
    const bool live = channel->GetWindow() != nullptr && channel->ListenerStarted();
    if (!wl::ChannelManager::Instance().AddChannel(channelID, channel)) {
        delete channel;
        return false;
    }
    return live;
}
