// The exports that create and destroy host-side stubs.
#include <windows.h>

#include "common/LogLimit.h"
#include "group/IPCChannelClient.h"
#include "manager/ChannelManager.h"
#include "session/ClientStub.h"
#include "workerlink/stubs.h"

WL_EXTERN_C WL_API ClientStubFuncs* WL_CALL CreateClientStub(unsigned int channelID,
                                                             ClientStubCallbacks* callbacks,
                                                             uint32_t groupID,
                                                             const wchar_t* loadName,
                                                             const wchar_t* exeName,
                                                             const wchar_t* appName) {
    const uint16_t id = static_cast<uint16_t>(channelID);
    // The documented limit of group ids.
    if (groupID >= wl::IPCChannelClient::kGroupIDLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A stub that is to register needs a host channel to register with, on
    // this thread; without callbacks it never registers (and is kept so). The
    // thread is asked of the manager before the channel is touched: off its
    // thread the channel may be going away meanwhile.
    if (callbacks != nullptr) {
        wl::ChannelManager& manager = wl::ChannelManager::Instance();
        DWORD error = 0;
        if (manager.GetChannel(id) == nullptr)
            error = ERROR_NOT_FOUND;
        else if (!manager.IsOwnerThread(id))
            error = ERROR_INVALID_THREAD_ID;
        else if (manager.GetHostChannel(id) == nullptr)
            error = ERROR_NOT_FOUND;
        if (error != 0) {
            SetLastError(error);
            return nullptr;
        }
    }
    wl::ClientStub* stub = new wl::ClientStub(id, callbacks, groupID, loadName, exeName, appName);
    return stub->GetFuncs();
}

WL_EXTERN_C WL_API void WL_CALL DestroyClientStub(ClientStubFuncs* funcs) {
    if (funcs == nullptr || funcs->context == nullptr) return;
    wl::ClientStub* stub = static_cast<wl::ClientStub*>(funcs->context);
    // Its callbacks may be running on the channel's thread right now: the
    // stub stays (there is no result to refuse with) and the misuse is told.
    if (stub->IsOffOwnerThread()) {
        WL_LOG_ONCE(
            "DestroyClientStub()  called off the channel's thread: the stub stays (this "
            "line is written once). groupID is %d; id is %d",
            static_cast<int>(stub->GetGroupID()), static_cast<int>(stub->GetID()));
        return;
    }
    stub->Destroy();
}

WL_EXTERN_C WL_API bool WL_CALL DestroyClientStubAndWait(ClientStubFuncs* funcs, uint32_t timeout) {
    if (funcs == nullptr || funcs->context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    wl::ClientStub* stub = static_cast<wl::ClientStub*>(funcs->context);
    if (stub->IsOffOwnerThread()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    const uint32_t groupID = stub->GetGroupID();
    wl::IPCChannelClient* client =
        wl::ChannelManager::Instance().GetHostChannel(stub->GetChannelID());
    // Inside a dispatch of the channel the wait would hold up the thread
    // that the channel's events run on: the stub goes as DestroyClientStub
    // has it, and the worker at its quit timer.
    const bool canWait = client != nullptr && !client->IsDispatching() && client->IsOwnerThread();
    stub->Destroy();
    if (client == nullptr) return true;
    DWORD error = ERROR_BUSY;
    if (canWait && client->QuitGroupAndWait(groupID, timeout, &error)) return true;
    SetLastError(error);
    return false;
}

WL_EXTERN_C WL_API bool WL_CALL SetClientStubEvents(ClientStubFuncs* funcs,
                                                    const ClientStubEvents* events) {
    if (funcs == nullptr || funcs->context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return static_cast<wl::ClientStub*>(funcs->context)->SetEvents(events);
}
