// The exports that create and destroy host-side stubs.
#include "session/ClientStub.h"
#include "workerlink/stubs.h"

WL_EXTERN_C WL_API ClientStubFuncs* WL_CALL CreateClientStub(unsigned int channelID,
                                                             ClientStubCallbacks* callbacks,
                                                             uint32_t groupID,
                                                             const wchar_t* loadName,
                                                             const wchar_t* exeName,
                                                             const wchar_t* appName) {
    wl::ClientStub* stub = new wl::ClientStub(static_cast<uint16_t>(channelID), callbacks, groupID,
                                              loadName, exeName, appName);
    return stub->GetFuncs();
}

WL_EXTERN_C WL_API void WL_CALL DestroyClientStub(ClientStubFuncs* funcs) {
    if (funcs == nullptr || funcs->context == nullptr) return;
    static_cast<wl::ClientStub*>(funcs->context)->Destroy();
}
