// The surrogate's side of one host connection: it answers the remote
// layer's requests on the window thread (an STA), where the objects are
// created and called.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

#include "ObjectTable.h"
#include "remote/RemoteWire.h"
#include "workerlink/stubs.h"

namespace wl {
namespace remote {

class SurrogateSession final : public ObjectCodec {
public:
    explicit SurrogateSession(ServerStubFuncs* funcs);
    ServerSessionCallbacks* Callbacks() { return &callbacks; }

    // How many sessions are alive; the surrogate ends when none is left.
    static int Count();

    HRESULT WriteObject(void* stream, VARTYPE vt, IUnknown* object) override;
    bool ReadObject(void* stream, VARTYPE vt, void** out) override;

private:
    ~SurrogateSession();
    static void WL_CALL OnRelease(void* context);
    static bool WL_CALL OnMessage(void* context, uint32_t messageID, void* stream);

    bool Handle(uint32_t messageID, void* request, void* answer);
    bool Create(void* request, void* answer);
    bool GetIDsOfNames(void* request, void* answer);
    bool Invoke(void* request, void* answer);
    bool EnumNext(void* request, void* answer);
    bool EnumCall(uint32_t messageID, void* request, void* answer);

    ServerStubFuncs* funcs;
    ServerSessionCallbacks callbacks = {};
    ObjectTable objects;
};

}  // namespace remote
}  // namespace wl
