#include "RemoteSupport.h"

#include <tlhelp32.h>

#include <cstring>

#include "workerlink/remote.h"

namespace wltest {

DISPID IdOf(IDispatch* object, const wchar_t* name, HRESULT* hr) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    const HRESULT result = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr != nullptr) *hr = result;
    return id;
}

namespace {

CallResult CallWith(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Var>& args,
                    bool propertyPut) {
    CallResult r;
    HRESULT hr = S_OK;
    const DISPID id = IdOf(object, name, &hr);
    if (FAILED(hr)) {
        r.hr = hr;
        return r;
    }
    std::vector<VARIANT> reversed;
    for (size_t i = args.size(); i-- > 0;) reversed.push_back(args[i].get());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), propertyPut ? &put : nullptr,
                         UINT(reversed.size()), propertyPut ? 1u : 0u};
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    r.hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                          propertyPut ? nullptr : &r.value, &info, &r.argError);
    // By-reference arguments were written through; plain ones stay the caller's.
    if (r.hr == DISP_E_EXCEPTION) {
        if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
        r.scode = info.scode;
        if (info.bstrSource) r.source = info.bstrSource;
        if (info.bstrDescription) r.description = info.bstrDescription;
    }
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return r;
}

}  // namespace

CallResult Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Var> args) {
    return CallWith(object, name, flags, args, false);
}
CallResult Method(IDispatch* object, const wchar_t* name, std::vector<Var> args) {
    return CallWith(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, false);
}
CallResult Get(IDispatch* object, const wchar_t* name, std::vector<Var> args) {
    return CallWith(object, name, DISPATCH_PROPERTYGET, args, false);
}
CallResult Put(IDispatch* object, const wchar_t* name, std::vector<Var> args, WORD flags) {
    return CallWith(object, name, flags, args, true);
}

IDispatch* ObjectOf(const CallResult& result) {
    const VARIANT& v = result.value.get();
    if (v.vt != VT_DISPATCH || v.pdispVal == nullptr) return nullptr;
    v.pdispVal->AddRef();
    return v.pdispVal;
}

namespace {

size_t ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_UI1: return 1;
    case VT_BOOL: return 2;
    case VT_I4: return 4;
    case VT_R8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

}  // namespace

::testing::AssertionResult SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return ::testing::AssertionFailure() << "vt " << a.vt << " vs " << b.vt;
    const VARTYPE vt = a.vt;
    if (vt & VT_ARRAY) {
        SAFEARRAY* x = a.parray;
        SAFEARRAY* y = b.parray;
        if ((x == nullptr) != (y == nullptr)) return ::testing::AssertionFailure() << "null array";
        if (x == nullptr) return ::testing::AssertionSuccess();
        const UINT dims = SafeArrayGetDim(x);
        if (dims != SafeArrayGetDim(y))
            return ::testing::AssertionFailure() << "dims " << dims << " vs " << SafeArrayGetDim(y);
        size_t total = 1;
        for (UINT d = 1; d <= dims; ++d) {
            LONG lx, ux, ly, uy;
            SafeArrayGetLBound(x, d, &lx);
            SafeArrayGetUBound(x, d, &ux);
            SafeArrayGetLBound(y, d, &ly);
            SafeArrayGetUBound(y, d, &uy);
            if (lx != ly || ux != uy)
                return ::testing::AssertionFailure() << "bounds of dim " << d << ": " << lx << ".."
                                                     << ux << " vs " << ly << ".." << uy;
            total *= size_t(ux - lx + 1);
        }
        const VARTYPE base = vt & ~VT_ARRAY;
        const size_t size = ElementSize(base);
        if (size == 0) return ::testing::AssertionFailure() << "element type " << base;
        void* px = nullptr;
        void* py = nullptr;
        SafeArrayAccessData(x, &px);
        SafeArrayAccessData(y, &py);
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        for (size_t i = 0; i < total && result; ++i) {
            const char* ex = static_cast<char*>(px) + i * size;
            const char* ey = static_cast<char*>(py) + i * size;
            if (base == VT_BSTR) {
                BSTR sx = *reinterpret_cast<BSTR const*>(ex);
                BSTR sy = *reinterpret_cast<BSTR const*>(ey);
                if (VarBstrCmp(sx, sy, 0, 0) != static_cast<HRESULT>(VARCMP_EQ))
                    result = ::testing::AssertionFailure() << "string element " << i;
            } else if (base == VT_VARIANT) {
                result = SameValue(*reinterpret_cast<const VARIANT*>(ex),
                                   *reinterpret_cast<const VARIANT*>(ey));
                if (!result) result << " (element " << i << ")";
            } else if (std::memcmp(ex, ey, size) != 0) {
                result = ::testing::AssertionFailure() << "element " << i;
            }
        }
        SafeArrayUnaccessData(x);
        SafeArrayUnaccessData(y);
        return result;
    }
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        return ::testing::AssertionSuccess();
    case VT_DISPATCH:
    case VT_UNKNOWN:
        if ((a.punkVal == nullptr) != (b.punkVal == nullptr))
            return ::testing::AssertionFailure() << "object presence differs";
        return ::testing::AssertionSuccess();
    case VT_BSTR:
        if (SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
            std::memcmp(a.bstrVal ? a.bstrVal : L"", b.bstrVal ? b.bstrVal : L"",
                        SysStringLen(a.bstrVal) * 2) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "\"" << ::testing::PrintToString(std::wstring(a.bstrVal ? a.bstrVal : L""))
               << "\" vs " << ::testing::PrintToString(std::wstring(b.bstrVal ? b.bstrVal : L""));
    case VT_DECIMAL:
        return VarDecCmp(const_cast<DECIMAL*>(&a.decVal), const_cast<DECIMAL*>(&b.decVal)) ==
                       static_cast<HRESULT>(VARCMP_EQ)
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << "decimal";
    default:
        if (std::memcmp(&a.llVal, &b.llVal, 8) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "value of vt " << vt << ": " << a.llVal << " vs "
                                             << b.llVal;
    }
}

::testing::AssertionResult SameCall(const CallResult& local, const CallResult& remote) {
    if (local.hr != remote.hr)
        return ::testing::AssertionFailure() << std::hex << "hr 0x" << local.hr << " vs 0x"
                                             << remote.hr;
    if (local.hr == DISP_E_EXCEPTION &&
        (local.scode != remote.scode || local.description != remote.description ||
         local.source != remote.source))
        return ::testing::AssertionFailure() << "EXCEPINFO differs: scode " << std::hex
                                             << local.scode << " vs " << remote.scode;
    return SameValue(local.value.get(), remote.value.get());
}

Var MakeArray(VARTYPE vt, const std::vector<std::pair<LONG, ULONG>>& bounds) {
    std::vector<SAFEARRAYBOUND> b;
    size_t total = 1;
    for (const auto& d : bounds) {
        b.push_back(SAFEARRAYBOUND{d.second, d.first});
        total *= d.second;
    }
    SAFEARRAY* array = SafeArrayCreate(vt, UINT(b.size()), b.data());
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    for (size_t i = 0; i < total; ++i) {
        switch (vt) {
        case VT_UI1: static_cast<BYTE*>(data)[i] = BYTE(i * 7 + 1); break;
        case VT_BOOL: static_cast<VARIANT_BOOL*>(data)[i] = (i % 3) ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_I4: static_cast<LONG*>(data)[i] = LONG(i) * -1000 - 3; break;
        case VT_R8: static_cast<double*>(data)[i] = double(i) / 3.0 + 0.25; break;
        case VT_BSTR: {
            const std::wstring text = L"s" + std::to_wstring(i) + (i % 2 ? L"" : std::wstring(1, L'\0') + L"z");
            static_cast<BSTR*>(data)[i] = SysAllocStringLen(text.data(), UINT(text.size()));
            break;
        }
        case VT_VARIANT: {
            VARIANT& v = static_cast<VARIANT*>(data)[i];
            if (i % 3 == 0) {
                v.vt = VT_I4;
                v.lVal = LONG(i);
            } else if (i % 3 == 1) {
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(L"elem");
            } else {
                v.vt = VT_R8;
                v.dblVal = -double(i);
            }
            break;
        }
        default: break;
        }
    }
    SafeArrayUnaccessData(array);
    Var r;
    VARIANT& v = r.get();
    v.vt = VT_ARRAY | vt;
    v.parray = array;
    return r;
}

IDispatch* CreateLocal(const wchar_t* progID) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(progID, &clsid))) return nullptr;
    IDispatch* object = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

HRESULT CreateRemote(const wchar_t* progID, uint32_t bits, uint32_t group, IDispatch** out,
                     uint32_t timeoutMs) {
    WlRemoteOptions options = {sizeof options, bits, group, timeoutMs};
    return WlCreateRemoteObject(progID, &options, out);
}

std::vector<DWORD> SurrogatePids() {
    std::vector<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == self && _wcsicmp(entry.szExeFile, L"wl_surrogate.exe") == 0)
            pids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return pids;
}

bool KillProcess(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool killed = TerminateProcess(process, 9) != 0;
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    return killed;
}

}  // namespace wltest
