// The host's stand-in for an object in a surrogate: an IDispatch (and, for an
// enumerator, an IEnumVARIANT) whose calls travel to the surrogate. Holds one
// reference of its connection and one object handle there; the last Release
// releases the object in the surrogate.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "remote/RemoteWire.h"

namespace wl {
namespace remote {

class RemoteConnection;

class RemoteProxy final : public IDispatch, public IEnumVARIANT {
public:
    // A proxy with one reference, for `handle` of `connection` (which it
    // takes a reference of). `flags`: kHasDispatch, kHasEnum.
    static RemoteProxy* Create(RemoteConnection* connection, uint32_t handle, uint32_t flags,
                               uint32_t timeoutMs);
    // The proxy behind `object`, when it is one (no reference added), else null.
    static RemoteProxy* From(IUnknown* object);

    RemoteConnection* Connection() const { return connection; }
    uint32_t Handle() const { return handle; }
    IUnknown* Identity() { return static_cast<IDispatch*>(this); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override;
    // IEnumVARIANT
    HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* values, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** out) override;

private:
    RemoteProxy(RemoteConnection* connection, uint32_t handle, uint32_t flags, uint32_t timeoutMs);
    ~RemoteProxy();
    HRESULT NextChunk(ULONG count, VARIANT* values, ULONG& fetched);
    HRESULT SimpleCall(uint32_t messageID, uint32_t count);

    std::atomic<ULONG> refs{1};
    RemoteConnection* const connection;
    const uint32_t handle;
    const uint32_t flags;
    const uint32_t timeoutMs;

    // Protects `names`: DISPIDs found, by lcid and the names asked together.
    std::mutex namesLock;
    std::map<std::wstring, std::vector<DISPID>> names;
};

// Object references as the host reads and writes them: a proxy of the same
// connection travels as its handle; any other object is refused.
class HostCodec final : public ObjectCodec {
public:
    HostCodec(RemoteConnection* connection, uint32_t timeoutMs)
        : connection(connection), timeoutMs(timeoutMs) {}
    HRESULT WriteObject(void* stream, VARTYPE vt, IUnknown* object) override;
    bool ReadObject(void* stream, VARTYPE vt, void** out) override;

private:
    RemoteConnection* connection;
    uint32_t timeoutMs;
};

}  // namespace remote
}  // namespace wl
