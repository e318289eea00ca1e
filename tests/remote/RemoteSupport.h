// Helpers for the remote-object tests: late-bound automation calls made the
// same way on an in-process object and on a proxy, values that compare, and
// the surrogate processes of this test.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wltest {

// An owned VARIANT.
class Var {
public:
    Var() { VariantInit(&v); }
    Var(int32_t i) : Var() { v.vt = VT_I4; v.lVal = i; }
    Var(double d) : Var() { v.vt = VT_R8; v.dblVal = d; }
    Var(const wchar_t* s) : Var() { v.vt = VT_BSTR; v.bstrVal = SysAllocString(s); }
    Var(const VARIANT& other) : Var() { VariantCopy(&v, const_cast<VARIANT*>(&other)); }
    Var(const Var& other) : Var() { VariantCopy(&v, const_cast<VARIANT*>(&other.v)); }
    Var& operator=(const Var& other) {
        if (this != &other) VariantCopy(&v, const_cast<VARIANT*>(&other.v));
        return *this;
    }
    ~Var() { VariantClear(&v); }
    VARIANT* operator&() { return &v; }
    const VARIANT& get() const { return v; }
    VARIANT& get() { return v; }
    // Takes an interface (one reference is taken over).
    static Var Dispatch(IDispatch* object) {
        Var r;
        r.v.vt = VT_DISPATCH;
        r.v.pdispVal = object;
        return r;
    }

private:
    VARIANT v;
};

// What a call gave: its HRESULT, its result, and EXCEPINFO / argErr.
struct CallResult {
    HRESULT hr = E_FAIL;
    Var value;
    HRESULT scode = S_OK;
    std::wstring source, description;
    UINT argError = 0xFFFFFFFF;
};

// Late-bound calls by name; `args` in their natural order.
DISPID IdOf(IDispatch* object, const wchar_t* name, HRESULT* hr = nullptr);
CallResult Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<Var> args = {});
CallResult Method(IDispatch* object, const wchar_t* name, std::vector<Var> args = {});
CallResult Get(IDispatch* object, const wchar_t* name, std::vector<Var> args = {});
// A property put: the last value goes as the named DISPID_PROPERTYPUT.
CallResult Put(IDispatch* object, const wchar_t* name, std::vector<Var> args, WORD flags = DISPATCH_PROPERTYPUT);
// The object of a VT_DISPATCH result, with a reference of its own (null otherwise).
IDispatch* ObjectOf(const CallResult& result);

// Structural equality of two values (arrays element by element, with their
// types and bounds); objects compare equal when both are present. When they
// differ, the message says how.
::testing::AssertionResult SameValue(const VARIANT& a, const VARIANT& b);
::testing::AssertionResult SameCall(const CallResult& local, const CallResult& remote);

// A SAFEARRAY value of `vt` with the given bounds (lower, count per
// dimension), elements made from their linear index.
Var MakeArray(VARTYPE vt, const std::vector<std::pair<LONG, ULONG>>& bounds);

// The in-process object, or one in a surrogate of `bits` (0 for this
// width) and `group`.
IDispatch* CreateLocal(const wchar_t* progID);
HRESULT CreateRemote(const wchar_t* progID, uint32_t bits, uint32_t group, IDispatch** out,
                     uint32_t timeoutMs = 0);

// The surrogate processes this process started (wl_surrogate.exe children).
std::vector<DWORD> SurrogatePids();
bool KillProcess(DWORD pid);

}  // namespace wltest
