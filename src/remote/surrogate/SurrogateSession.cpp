#include "SurrogateSession.h"

#include <cstring>
#include <string>
#include <vector>

#include "remote/BodyMessage.h"
#include "workerlink/calls.h"

namespace wl {
namespace remote {
namespace {

int sessions = 0;

// A request the host made that cannot be read: it gets an error answer
// rather than none, so that its caller does not wait for the time-out.
const HRESULT kBadRequest = E_INVALIDARG;

void WriteHr(void* answer, HRESULT hr) { WriteSerialize(answer, static_cast<int>(hr)); }

}  // namespace

SurrogateSession::SurrogateSession(ServerStubFuncs* funcs) : funcs(funcs) {
    callbacks.Release = &SurrogateSession::OnRelease;
    callbacks.OnSessionMessage = &SurrogateSession::OnMessage;
    callbacks.context = this;
    ++sessions;
}

SurrogateSession::~SurrogateSession() {
    objects.Clear();
    --sessions;
}

int SurrogateSession::Count() { return sessions; }

void WL_CALL SurrogateSession::OnRelease(void* context) {
    delete static_cast<SurrogateSession*>(context);
    if (sessions == 0) PostQuitMessage(0);
}

bool WL_CALL SurrogateSession::OnMessage(void* context, uint32_t messageID, void* stream) {
    SurrogateSession* self = static_cast<SurrogateSession*>(context);
    if (messageID == kHelloID) {
        auto ready = MakeMessage(
            [](void* s) { WriteSerialize(s, static_cast<unsigned int>(kReadyID)); });
        workerlink::Send(self->funcs, ready);
        return true;
    }
    if (messageID == kReleaseID) {
        unsigned int handle = 0;
        if (Get(stream, handle)) self->objects.Remove(handle);
        return true;
    }
    void* answer = CreateSerialize();
    if (answer == nullptr) return false;
    if (!self->Handle(messageID, stream, answer)) {
        DestroySerialize(answer);
        answer = CreateSerialize();
        WriteHr(answer, kBadRequest);
        // Zeros enough for any answer's fixed fields: no result, no values.
        for (unsigned int i = 0; i < kMaxNames + 8; ++i) WriteSerialize(answer, 0u);
    }
    workerlink::Respond(self->funcs, answer);
    DestroySerialize(answer);
    return true;
}

bool SurrogateSession::Handle(uint32_t messageID, void* request, void* answer) {
    switch (messageID) {
    case kCreateID: return Create(request, answer);
    case kGetIDsOfNamesID: return GetIDsOfNames(request, answer);
    case kInvokeID: return Invoke(request, answer);
    case kEnumNextID: return EnumNext(request, answer);
    case kEnumSkipID:
    case kEnumResetID:
    case kEnumCloneID: return EnumCall(messageID, request, answer);
    default: return false;
    }
}

HRESULT SurrogateSession::WriteObject(void* stream, VARTYPE, IUnknown* object) {
    if (stream == nullptr) return S_OK;
    uint32_t flags = 0;
    const uint32_t handle = object != nullptr ? objects.Add(object, flags) : 0;
    WriteSerialize(stream, static_cast<unsigned int>(handle));
    WriteSerialize(stream, static_cast<unsigned int>(flags));
    return S_OK;
}

bool SurrogateSession::ReadObject(void* stream, VARTYPE vt, void** out) {
    *out = nullptr;
    unsigned int handle = 0;
    if (!Get(stream, handle)) return false;
    if (handle == 0) return true;
    IUnknown* object = vt == VT_DISPATCH ? objects.Dispatch(handle) : objects.Find(handle);
    if (object == nullptr) return false;
    object->AddRef();
    *out = object;
    return true;
}

bool SurrogateSession::Create(void* request, void* answer) {
    std::wstring name;
    if (!Get(request, name) || name.empty() || name.size() > kMaxNameChars) return false;
    CLSID clsid;
    HRESULT hr = name[0] == L'{' ? CLSIDFromString(name.c_str(), &clsid)
                                 : CLSIDFromProgID(name.c_str(), &clsid);
    IUnknown* object = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr) && object != nullptr) {
        IDispatch* dispatch = nullptr;
        if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
            hr = E_NOINTERFACE;
        else
            dispatch->Release();
    }
    WriteHr(answer, hr);
    WriteObject(answer, VT_DISPATCH, SUCCEEDED(hr) ? object : nullptr);
    if (object != nullptr) object->Release();
    return true;
}

bool SurrogateSession::GetIDsOfNames(void* request, void* answer) {
    unsigned int handle = 0, lcid = 0, count = 0;
    if (!Get(request, handle) || !Get(request, lcid) || !Get(request, count) || count == 0 ||
        count > kMaxNames)
        return false;
    std::vector<std::wstring> names(count);
    for (unsigned int i = 0; i < count; ++i)
        if (!Get(request, names[i])) return false;
    std::vector<LPOLESTR> pointers(count);
    for (unsigned int i = 0; i < count; ++i) pointers[i] = &names[i][0];
    std::vector<DISPID> ids(count, DISPID_UNKNOWN);
    IDispatch* dispatch = objects.Dispatch(handle);
    const HRESULT hr = dispatch == nullptr ? E_HANDLE
                                           : dispatch->GetIDsOfNames(IID_NULL, pointers.data(),
                                                                     count, lcid, ids.data());
    WriteHr(answer, hr);
    for (unsigned int i = 0; i < count; ++i) WriteSerialize(answer, static_cast<int>(ids[i]));
    return true;
}

bool SurrogateSession::Invoke(void* request, void* answer) {
    unsigned int handle = 0, lcid = 0, argCount = 0, namedCount = 0;
    int member = 0;
    unsigned short callFlags = 0;
    if (!Get(request, handle) || !Get(request, member) || !Get(request, lcid) ||
        !Get(request, callFlags) || !Get(request, argCount) || argCount > kMaxArgs)
        return false;
    // The values the host sent, and the arguments as the object sees them:
    // a by-reference argument points into its value.
    std::vector<VARIANT> store(argCount);
    std::vector<VARIANT> args(argCount);
    std::vector<VARTYPE> byRefTypes(argCount, VT_EMPTY);
    std::vector<bool> byRef(argCount, false);
    Budget budget;
    bool ok = true;
    unsigned int read = 0;
    for (; read < argCount && ok; ++read) {
        bool isRef = false;
        VARTYPE type = VT_EMPTY;
        ok = ReadArgument(request, store[read], isRef, type, *this, budget);
        byRef[read] = isRef;
        byRefTypes[read] = type;
    }
    std::vector<DISPID> named;
    unsigned char wantResult = 0;
    ok = ok && Get(request, namedCount) && namedCount <= argCount;
    for (unsigned int i = 0; ok && i < namedCount; ++i) {
        int id = 0;
        ok = Get(request, id);
        named.push_back(id);
    }
    ok = ok && Get(request, wantResult);
    if (!ok) {
        for (unsigned int i = 0; i < read; ++i) VariantClear(&store[i]);
        return false;
    }
    for (unsigned int i = 0; i < argCount; ++i) {
        std::memset(&args[i], 0, sizeof(VARIANT));
        if (!byRef[i]) {
            args[i] = store[i];
        } else if (byRefTypes[i] == VT_VARIANT) {
            args[i].vt = VT_BYREF | VT_VARIANT;
            args[i].pvarVal = &store[i];
        } else {
            args[i].vt = VT_BYREF | byRefTypes[i];
            args[i].byref = byRefTypes[i] == VT_DECIMAL ? static_cast<void*>(&store[i].decVal)
                                                        : static_cast<void*>(&store[i].llVal);
        }
    }
    DISPPARAMS params = {args.data(), named.empty() ? nullptr : named.data(), argCount,
                         namedCount};
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    UINT argError = 0;
    VARIANT result;
    VariantInit(&result);
    IDispatch* dispatch = objects.Dispatch(handle);
    HRESULT hr = dispatch == nullptr
                     ? E_HANDLE
                     : dispatch->Invoke(member, IID_NULL, lcid, callFlags, &params,
                                        wantResult ? &result : nullptr, &info, &argError);
    if (hr == DISP_E_EXCEPTION && info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
    for (unsigned int i = 0; i < argCount; ++i)
        if (byRef[i] && byRefTypes[i] == VT_DECIMAL) store[i].vt = VT_DECIMAL;  // decVal covers vt
    // What cannot travel back fails the call, as a marshaller would.
    if (FAILED(WriteValue(nullptr, result, *this))) {
        VariantClear(&result);
        hr = DISP_E_BADVARTYPE;
    }
    unsigned int outCount = 0;
    for (unsigned int i = 0; i < argCount; ++i) {
        if (!byRef[i]) continue;
        if (FAILED(WriteValue(nullptr, store[i], *this))) hr = DISP_E_BADVARTYPE;
        ++outCount;
    }
    if (hr == DISP_E_BADVARTYPE) outCount = 0;
    WriteHr(answer, hr);
    WriteSerialize(answer, static_cast<unsigned int>(argError));
    WriteExcepInfo(answer, info);
    WriteValue(answer, result, *this);
    WriteSerialize(answer, outCount);
    for (unsigned int i = 0; i < argCount && outCount != 0; ++i) {
        if (!byRef[i]) continue;
        WriteSerialize(answer, i);
        WriteValue(answer, store[i], *this);
    }
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    VariantClear(&result);
    for (unsigned int i = 0; i < argCount; ++i) VariantClear(&store[i]);
    return true;
}

bool SurrogateSession::EnumNext(void* request, void* answer) {
    unsigned int handle = 0, count = 0;
    if (!Get(request, handle) || !Get(request, count) || count > kMaxFetch) return false;
    IEnumVARIANT* enumerator = objects.Enum(handle);
    std::vector<VARIANT> values(count);
    for (VARIANT& v : values) VariantInit(&v);
    ULONG fetched = 0;
    const HRESULT hr =
        enumerator == nullptr ? E_HANDLE : enumerator->Next(count, values.data(), &fetched);
    if (FAILED(hr) || fetched > count) fetched = 0;
    WriteHr(answer, hr);
    WriteSerialize(answer, static_cast<unsigned int>(fetched));
    for (ULONG i = 0; i < fetched; ++i) {
        if (FAILED(WriteValue(nullptr, values[i], *this))) VariantClear(&values[i]);
        WriteValue(answer, values[i], *this);
    }
    for (VARIANT& v : values) VariantClear(&v);
    return true;
}

bool SurrogateSession::EnumCall(uint32_t messageID, void* request, void* answer) {
    unsigned int handle = 0, count = 0;
    if (!Get(request, handle) || !Get(request, count)) return false;
    IEnumVARIANT* enumerator = objects.Enum(handle);
    if (enumerator == nullptr) {
        WriteHr(answer, E_HANDLE);
        WriteObject(answer, VT_UNKNOWN, nullptr);
        return true;
    }
    if (messageID == kEnumSkipID) {
        WriteHr(answer, enumerator->Skip(count));
    } else if (messageID == kEnumResetID) {
        WriteHr(answer, enumerator->Reset());
    } else {
        IEnumVARIANT* clone = nullptr;
        const HRESULT hr = enumerator->Clone(&clone);
        WriteHr(answer, hr);
        WriteObject(answer, VT_UNKNOWN, SUCCEEDED(hr) ? clone : nullptr);
        if (clone != nullptr) clone->Release();
    }
    return true;
}

}  // namespace remote
}  // namespace wl
