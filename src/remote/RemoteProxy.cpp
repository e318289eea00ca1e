#include "remote/RemoteProxy.h"

#include <cstring>
#include <utility>

#include "remote/BodyMessage.h"
#include "remote/RemoteConnection.h"

namespace wl {
namespace remote {
namespace {

// Answered by a proxy only, so that a proxy passed back as an argument is
// recognised and travels as its handle.
const IID kProxyIID = {0x6a3e51c2, 0x93d4, 0x4b1f, {0x8e, 0x27, 0x51, 0x0c, 0x9a, 0x44, 0xd2, 0x1b}};

// A reply stream, destroyed with its scope.
class Reply {
public:
    Reply() : stream(CreateSerialize()) {}
    ~Reply() { DestroySerialize(stream); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    void* Get() const { return stream; }

private:
    void* stream;
};

void ClearExcepInfo(EXCEPINFO& info) {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    std::memset(&info, 0, sizeof info);
}

}  // namespace

RemoteProxy* RemoteProxy::Create(RemoteConnection* connection, uint32_t handle, uint32_t flags,
                                 uint32_t timeoutMs) {
    return new RemoteProxy(connection, handle, flags, timeoutMs);
}

RemoteProxy::RemoteProxy(RemoteConnection* connection, uint32_t handle, uint32_t flags,
                         uint32_t timeoutMs)
    : connection(connection), handle(handle), flags(flags), timeoutMs(timeoutMs) {
    connection->AddRef();
}

RemoteProxy::~RemoteProxy() {
    connection->SendRelease(handle);
    connection->Release();
}

RemoteProxy* RemoteProxy::From(IUnknown* object) {
    if (object == nullptr) return nullptr;
    void* found = nullptr;
    if (FAILED(object->QueryInterface(kProxyIID, &found)) || found == nullptr) return nullptr;
    RemoteProxy* proxy = static_cast<RemoteProxy*>(found);
    proxy->Release();  // the caller's reference keeps it
    return proxy;
}

HRESULT RemoteProxy::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = Identity();
    } else if (IsEqualIID(iid, IID_IDispatch) && (flags & kHasDispatch)) {
        *out = static_cast<IDispatch*>(this);
    } else if (IsEqualIID(iid, IID_IEnumVARIANT) && (flags & kHasEnum)) {
        *out = static_cast<IEnumVARIANT*>(this);
    } else if (IsEqualIID(iid, kProxyIID)) {
        *out = this;
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG RemoteProxy::AddRef() { return ++refs; }

ULONG RemoteProxy::Release() {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
}

HRESULT RemoteProxy::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT RemoteProxy::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info != nullptr) *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT RemoteProxy::GetIDsOfNames(REFIID, LPOLESTR* nameList, UINT count, LCID lcid,
                                   DISPID* ids) {
    if (nameList == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    if (count > kMaxNames) return E_INVALIDARG;
    std::wstring key = std::to_wstring(lcid);
    for (UINT i = 0; i < count; ++i) {
        key += L'\n';
        if (nameList[i] != nullptr) key += nameList[i];
    }
    {
        std::lock_guard<std::mutex> hold(namesLock);
        const auto it = names.find(key);
        if (it != names.end()) {
            std::memcpy(ids, it->second.data(), count * sizeof(DISPID));
            return S_OK;
        }
    }
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kGetIDsOfNamesID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
        WriteSerialize(s, static_cast<unsigned int>(lcid));
        WriteSerialize(s, static_cast<unsigned int>(count));
        for (UINT i = 0; i < count; ++i)
            WriteSerialize(s, std::wstring(nameList[i] != nullptr ? nameList[i] : L""));
    });
    Reply reply;
    HRESULT hr = connection->Call(request, reply.Get(), timeoutMs);
    if (FAILED(hr)) return hr;
    int remote = 0;
    std::vector<DISPID> found(count, DISPID_UNKNOWN);
    bool ok = Get(reply.Get(), remote);
    for (UINT i = 0; i < count && ok; ++i) {
        int id = 0;
        ok = Get(reply.Get(), id);
        found[i] = id;
    }
    if (!ok) {
        connection->MarkDead("sent a malformed reply");
        return RPC_E_DISCONNECTED;
    }
    std::memcpy(ids, found.data(), count * sizeof(DISPID));
    if (remote == S_OK) {
        std::lock_guard<std::mutex> hold(namesLock);
        names[key] = std::move(found);
    }
    return remote;
}

HRESULT RemoteProxy::Invoke(DISPID id, REFIID, LCID lcid, WORD callFlags, DISPPARAMS* params,
                            VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if ((flags & kHasDispatch) == 0) return E_NOTIMPL;
    if (params == nullptr) return E_INVALIDARG;
    const UINT argCount = params->cArgs;
    const UINT namedCount = params->cNamedArgs;
    if (argCount > kMaxArgs || namedCount > argCount ||
        (argCount != 0 && params->rgvarg == nullptr) ||
        (namedCount != 0 && params->rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;
    HostCodec codec(connection, timeoutMs);
    for (UINT i = 0; i < argCount; ++i) {
        const HRESULT hr = WriteValue(nullptr, params->rgvarg[i], codec);
        if (FAILED(hr)) {
            if (argError != nullptr) *argError = i;
            return hr;
        }
    }
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kInvokeID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
        WriteSerialize(s, static_cast<int>(id));
        WriteSerialize(s, static_cast<unsigned int>(lcid));
        WriteSerialize(s, static_cast<unsigned short>(callFlags));
        WriteSerialize(s, static_cast<unsigned int>(argCount));
        for (UINT i = 0; i < argCount; ++i) WriteValue(s, params->rgvarg[i], codec);
        WriteSerialize(s, static_cast<unsigned int>(namedCount));
        for (UINT i = 0; i < namedCount; ++i)
            WriteSerialize(s, static_cast<int>(params->rgdispidNamedArgs[i]));
        WriteSerialize(s, static_cast<unsigned char>(result != nullptr ? 1 : 0));
    });
    Reply reply;
    const HRESULT sent = connection->Call(request, reply.Get(), timeoutMs);
    if (FAILED(sent)) return sent;

    void* s = reply.Get();
    Budget budget;
    int remote = 0;
    unsigned int errorIndex = 0, outCount = 0;
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    VARIANT value;
    std::memset(&value, 0, sizeof value);
    std::vector<std::pair<UINT, VARIANT>> outs;
    std::vector<bool> seen(argCount, false);
    bool ok = Get(s, remote) && Get(s, errorIndex) && ReadExcepInfo(s, info, budget) &&
              ReadValue(s, value, codec, budget) && Get(s, outCount) && outCount <= argCount;
    for (unsigned int k = 0; k < outCount && ok; ++k) {
        unsigned int index = 0;
        ok = Get(s, index) && index < argCount && !seen[index] &&
             (params->rgvarg[index].vt & VT_BYREF) != 0;
        if (!ok) break;
        seen[index] = true;
        VARIANT out;
        ok = ReadValue(s, out, codec, budget);
        if (!ok) break;
        const VARTYPE base = params->rgvarg[index].vt & ~VT_BYREF;
        outs.emplace_back(index, out);
        ok = base == VT_VARIANT || out.vt == base;
    }
    if (!ok) {
        for (auto& out : outs) VariantClear(&out.second);
        VariantClear(&value);
        ClearExcepInfo(info);
        connection->MarkDead("sent a malformed reply");
        return RPC_E_DISCONNECTED;
    }
    for (auto& out : outs) StoreByRef(params->rgvarg[out.first], out.second);
    if (result != nullptr)
        *result = value;
    else
        VariantClear(&value);
    if (remote == DISP_E_EXCEPTION && exception != nullptr)
        *exception = info;
    else
        ClearExcepInfo(info);
    if ((remote == DISP_E_TYPEMISMATCH || remote == DISP_E_PARAMNOTFOUND) && argError != nullptr)
        *argError = errorIndex;
    return remote;
}

HRESULT RemoteProxy::NextChunk(ULONG count, VARIANT* values, ULONG& fetched) {
    fetched = 0;
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kEnumNextID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
        WriteSerialize(s, static_cast<unsigned int>(count));
    });
    Reply reply;
    const HRESULT sent = connection->Call(request, reply.Get(), timeoutMs);
    if (FAILED(sent)) return sent;
    void* s = reply.Get();
    HostCodec codec(connection, timeoutMs);
    Budget budget;
    int remote = 0;
    unsigned int got = 0;
    bool ok = Get(s, remote) && Get(s, got) && got <= count;
    ULONG done = 0;
    for (; ok && done < got; ++done) ok = ReadValue(s, values[done], codec, budget);
    if (!ok) {
        for (ULONG i = 0; i < done; ++i) VariantClear(&values[i]);
        connection->MarkDead("sent a malformed reply");
        return RPC_E_DISCONNECTED;
    }
    fetched = got;
    return remote;
}

HRESULT RemoteProxy::Next(ULONG count, VARIANT* values, ULONG* fetched) {
    if (fetched != nullptr) *fetched = 0;
    if ((flags & kHasEnum) == 0) return E_NOTIMPL;
    if (count == 0) return S_OK;
    if (values == nullptr || (count > 1 && fetched == nullptr)) return E_INVALIDARG;
    ULONG total = 0;
    HRESULT hr = S_OK;
    while (total < count) {
        const ULONG chunk = count - total < kMaxFetch ? count - total : kMaxFetch;
        ULONG got = 0;
        hr = NextChunk(chunk, values + total, got);
        if (FAILED(hr)) {
            for (ULONG i = 0; i < total; ++i) VariantClear(&values[i]);
            return hr;
        }
        total += got;
        if (hr != S_OK || got < chunk) break;
    }
    if (fetched != nullptr) *fetched = total;
    return total == count ? S_OK : S_FALSE;
}

HRESULT RemoteProxy::SimpleCall(uint32_t messageID, uint32_t count) {
    if ((flags & kHasEnum) == 0) return E_NOTIMPL;
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(messageID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
        WriteSerialize(s, static_cast<unsigned int>(count));
    });
    Reply reply;
    const HRESULT sent = connection->Call(request, reply.Get(), timeoutMs);
    if (FAILED(sent)) return sent;
    int remote = 0;
    if (!Get(reply.Get(), remote)) {
        connection->MarkDead("sent a malformed reply");
        return RPC_E_DISCONNECTED;
    }
    return remote;
}

HRESULT RemoteProxy::Skip(ULONG count) { return SimpleCall(kEnumSkipID, count); }

HRESULT RemoteProxy::Reset() { return SimpleCall(kEnumResetID, 0); }

HRESULT RemoteProxy::Clone(IEnumVARIANT** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if ((flags & kHasEnum) == 0) return E_NOTIMPL;
    auto request = MakeMessage([&](void* s) {
        WriteSerialize(s, static_cast<unsigned int>(kEnumCloneID));
        WriteSerialize(s, static_cast<unsigned int>(handle));
        WriteSerialize(s, 0u);
    });
    Reply reply;
    const HRESULT sent = connection->Call(request, reply.Get(), timeoutMs);
    if (FAILED(sent)) return sent;
    int remote = 0;
    HostCodec codec(connection, timeoutMs);
    void* object = nullptr;
    if (!Get(reply.Get(), remote) || !codec.ReadObject(reply.Get(), VT_UNKNOWN, &object)) {
        connection->MarkDead("sent a malformed reply");
        return RPC_E_DISCONNECTED;
    }
    IUnknown* unknown = static_cast<IUnknown*>(object);
    if (FAILED(remote) || unknown == nullptr) {
        if (unknown != nullptr) unknown->Release();
        return FAILED(remote) ? remote : E_UNEXPECTED;
    }
    const HRESULT hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(out));
    unknown->Release();
    return hr;
}

HRESULT HostCodec::WriteObject(void* stream, VARTYPE, IUnknown* object) {
    if (object == nullptr) {
        if (stream != nullptr) WriteSerialize(stream, 0u);
        return S_OK;
    }
    RemoteProxy* proxy = RemoteProxy::From(object);
    // A host object, or one of another surrogate: calls back into the host
    // are not carried.
    if (proxy == nullptr || proxy->Connection() != connection) return DISP_E_TYPEMISMATCH;
    if (stream != nullptr) WriteSerialize(stream, static_cast<unsigned int>(proxy->Handle()));
    return S_OK;
}

bool HostCodec::ReadObject(void* stream, VARTYPE vt, void** out) {
    *out = nullptr;
    unsigned int handle = 0, objectFlags = 0;
    if (!Get(stream, handle) || !Get(stream, objectFlags)) return false;
    if (handle == 0) return objectFlags == 0;
    if ((objectFlags & ~(kHasDispatch | kHasEnum)) != 0) return false;
    if (vt == VT_DISPATCH && (objectFlags & kHasDispatch) == 0) {
        // Still the surrogate's reference: give it back.
        connection->SendRelease(handle);
        return false;
    }
    RemoteProxy* proxy = RemoteProxy::Create(connection, handle, objectFlags, timeoutMs);
    if (vt == VT_DISPATCH)
        *out = static_cast<IDispatch*>(proxy);
    else
        *out = proxy->Identity();
    return true;
}

}  // namespace remote
}  // namespace wl
