// The remote objects' exports (include/workerlink/remote.h).
#include <windows.h>

#include <cwchar>

#include "remote/RemoteConnection.h"
#include "remote/RemoteProxy.h"
#include "remote/RemoteThread.h"
#include "remote/SurrogatePath.h"
#include "remote/BodyMessage.h"
#include "workerlink/remote.h"

namespace {

const uint32_t kDefaultTimeoutMs = 30000;

}  // namespace

WL_EXTERN_C WL_API HRESULT WL_CALL WlCreateRemoteObject(const wchar_t* progIdOrClsid,
                                                        const WlRemoteOptions* options,
                                                        IDispatch** object) {
    using namespace wl::remote;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (progIdOrClsid == nullptr || progIdOrClsid[0] == 0 ||
        wcslen(progIdOrClsid) > kMaxNameChars)
        return E_INVALIDARG;
    WlRemoteOptions chosen = {sizeof(WlRemoteOptions), 0, 0, 0};
    if (options != nullptr) {
        if (options->size < sizeof(WlRemoteOptions)) return E_INVALIDARG;
        chosen = *options;
    }
    const uint32_t bits = chosen.bits == 0 ? uint32_t(sizeof(void*) * 8) : chosen.bits;
    if (bits != 32 && bits != 64) return E_INVALIDARG;
    const uint32_t timeoutMs = chosen.timeoutMs == 0 ? kDefaultTimeoutMs : chosen.timeoutMs;

    std::wstring exeName;
    HRESULT hr = FindSurrogate(bits, exeName);
    if (FAILED(hr)) return hr;
    RemoteConnection* connection =
        RemoteConnection::Acquire(chosen.group, bits, timeoutMs, exeName, hr);
    if (connection == nullptr) return hr;

    const std::wstring name(progIdOrClsid);
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kCreateID));
        WriteSerialize(s, name);
    });
    void* reply = CreateSerialize();
    hr = connection->Call(request, reply, timeoutMs);
    if (SUCCEEDED(hr)) {
        int remote = 0;
        HostCodec codec(connection, timeoutMs);
        void* made = nullptr;
        if (!Get(reply, remote) || !codec.ReadObject(reply, VT_DISPATCH, &made) ||
            (SUCCEEDED(remote) && made == nullptr)) {
            if (made != nullptr) static_cast<IDispatch*>(made)->Release();
            connection->MarkDead("sent a malformed reply");
            hr = RPC_E_DISCONNECTED;
        } else if (FAILED(remote)) {
            if (made != nullptr) static_cast<IDispatch*>(made)->Release();
            hr = remote;
        } else {
            *object = static_cast<IDispatch*>(made);
            hr = S_OK;
        }
    }
    DestroySerialize(reply);
    connection->Release();
    return hr;
}

WL_EXTERN_C WL_API HRESULT WL_CALL WlSetRemoteChannel(unsigned int channelID) {
    using namespace wl::remote;
    if (channelID > 63) return E_INVALIDARG;
    if (RemoteConnection::LiveCount() != 0) return HRESULT_FROM_WIN32(ERROR_BUSY);
    RemoteThread::Instance().Run([channelID] { RemoteThread::Instance().MoveChannel(channelID); });
    return S_OK;
}
