// The messages that the end-to-end host and worker exchange on top of the
// library's own, and the worker's executable name.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "workerlink/serialize.h"

namespace e2e {

constexpr wchar_t kWorkerExe[] = L"e2e_worker.exe";
constexpr wchar_t kAppName[] = L"E2E";
// The worker exits by itself after this long, whatever happens.
constexpr DWORD kWorkerLifetimeMs = 90000;
// What the worker's main returns after its message loop has ended.
constexpr int kWorkerQuitExitCode = 7;

enum : int32_t {
    // Host to worker.
    kPing = 5001,     // seq: echoed at once with kEcho
    kAdd = 5002,      // a, b: synchronous; the response body holds a + b
    kAskHost = 5003,  // x: the worker asks the host kDouble(x) synchronously
    kValues = 5004,   // ValueSet: synchronous; the response body holds it again
    kAskValues = 5005,  // ValueSet: the worker asks the host kValuesToHost with it
    // Worker to host.
    kHello = 5100,    // pid, command line, STARTUPINFO dwFlags, wShowWindow, pointer bits
    kNote = 5101,     // seq: sent from the factory, before the handshake
    kEcho = 5102,     // seq
    kDouble = 5103,   // x: synchronous; the response body holds 2x
    kDoubled = 5104,  // the response's value, whether the request succeeded
    kValuesToHost = 5105,   // ValueSet: synchronous; the response body holds it again
    kValuesReturned = 5106,  // bool: whether kValuesToHost succeeded, then its ValueSet
};

// The values that the synchronous cases carry both ways: those whose memory
// layout differs between 32-bit and 64-bit processes (VARIANTs, DISPPARAMS,
// SAFEARRAYs, BSTRs) beside strings and the fixed widths.
struct ValueSet {
    VARIANT text;     // VT_BSTR
    VARIANT array;    // VT_ARRAY | VT_VARIANT: I4, BSTR, R8, a nested array
    VARIANT wide;     // VT_I8: all 8 value bytes
    VARIANT decimal;  // VT_DECIMAL: all 16 bytes
    DISPPARAMS params;  // two arguments, one named
    std::string narrow;
    std::wstring unicode;
    double real = 0;
    unsigned __int64 big = 0;
    RECT rect = {};

    ValueSet() {
        for (VARIANT* v : {&text, &array, &wide, &decimal}) VariantInit(v);
        params = DISPPARAMS{nullptr, nullptr, 0, 0};
    }
    ~ValueSet() {
        for (VARIANT* v : {&text, &array, &wide, &decimal}) VariantClear(v);
        for (UINT i = 0; i < params.cArgs; ++i) VariantClear(&params.rgvarg[i]);
        delete[] params.rgvarg;
        delete[] params.rgdispidNamedArgs;
    }
    ValueSet(const ValueSet&) = delete;
    ValueSet& operator=(const ValueSet&) = delete;

    static SAFEARRAY* Array(std::initializer_list<VARIANT*> elements) {
        SAFEARRAYBOUND bound = {static_cast<ULONG>(elements.size()), 0};
        SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
        LONG i = 0;
        for (VARIANT* e : elements) {
            SafeArrayPutElement(array, &i, e);
            VariantClear(e);
            ++i;
        }
        return array;
    }
    static VARIANT I4(LONG value) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_I4;
        V_I4(&v) = value;
        return v;
    }
    static VARIANT Text(const wchar_t* value) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(value);
        return v;
    }

    void FillSample() {
        text = Text(L"h\u00e9llo, wide world");
        VARIANT seven = I4(7), elem = Text(L"elem"), real8, minus = I4(-1), empty = Text(L"");
        VariantInit(&real8);
        V_VT(&real8) = VT_R8;
        V_R8(&real8) = 2.5;
        VARIANT nested;
        VariantInit(&nested);
        V_VT(&nested) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(&nested) = Array({&minus, &empty});
        V_VT(&array) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(&array) = Array({&seven, &elem, &real8, &nested});
        V_VT(&wide) = VT_I8;
        V_I8(&wide) = 0x1122334455667788ll;
        DECIMAL d = {};
        d.scale = 4;
        d.sign = DECIMAL_NEG;
        d.Hi32 = 0x01020304;
        d.Lo64 = 0x0A0B0C0D0E0F1011ull;
        decimal.decVal = d;
        V_VT(&decimal) = VT_DECIMAL;
        params.cArgs = 2;
        params.rgvarg = new VARIANT[2];
        params.rgvarg[0] = Text(L"arg0");
        params.rgvarg[1] = I4(42);
        params.cNamedArgs = 1;
        params.rgdispidNamedArgs = new DISPID[1]{DISPID_PROPERTYPUT};
        narrow = "narrow";
        unicode = L"unicode \u20ac";
        real = -1.0 / 3;
        big = 0xF00DFACECAFEBEEFull;
        rect = RECT{-5, 6, 70, 80};
    }

    void Write(void* h) const {
        for (const VARIANT* v : {&text, &array, &wide, &decimal}) WriteSerialize(h, *v);
        WriteSerialize(h, params);
        WriteSerialize(h, narrow);
        WriteSerialize(h, unicode);
        WriteSerialize(h, real);
        WriteSerialize(h, big);
        WriteSerialize(h, rect);
    }
    void Read(void* h) {
        for (VARIANT* v : {&text, &array, &wide, &decimal}) ReadSerialize(h, *v);
        ReadSerialize(h, params);
        ReadSerialize(h, narrow);
        ReadSerialize(h, unicode);
        ReadSerialize(h, real);
        ReadSerialize(h, big);
        ReadSerialize(h, rect);
    }

    // Empty when this set holds what FillSample puts in; else the first
    // difference.
    std::string CheckSample() const {
        ValueSet expected;
        expected.FillSample();
        if (!SameVariant(text, expected.text)) return "the BSTR VARIANT";
        if (!SameVariant(array, expected.array)) return "the array VARIANT";
        if (!SameVariant(wide, expected.wide)) return "the VT_I8 VARIANT";
        if (!SameVariant(decimal, expected.decimal)) return "the VT_DECIMAL VARIANT";
        if (params.cArgs != 2 || params.cNamedArgs != 1 ||
            !SameVariant(params.rgvarg[0], expected.params.rgvarg[0]) ||
            !SameVariant(params.rgvarg[1], expected.params.rgvarg[1]) ||
            params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return "the DISPPARAMS";
        if (narrow != expected.narrow) return "the std::string";
        if (unicode != expected.unicode) return "the std::wstring";
        if (real != expected.real || big != expected.big) return "the double or the uint64";
        if (std::memcmp(&rect, &expected.rect, sizeof(rect)) != 0) return "the RECT";
        return std::string();
    }

    static bool SameVariant(const VARIANT& a, const VARIANT& b) {
        if (V_VT(&a) != V_VT(&b)) return false;
        switch (V_VT(&a)) {
        case VT_BSTR:
            return std::wcscmp(V_BSTR(&a) ? V_BSTR(&a) : L"", V_BSTR(&b) ? V_BSTR(&b) : L"") == 0;
        case VT_DECIMAL:
            return std::memcmp(&a.decVal, &b.decVal, sizeof(DECIMAL)) == 0;
        case VT_ARRAY | VT_VARIANT: {
            SAFEARRAY* x = V_ARRAY(&a);
            SAFEARRAY* y = V_ARRAY(&b);
            if (x == nullptr || y == nullptr || x->rgsabound[0].cElements != y->rgsabound[0].cElements)
                return false;
            const VARIANT* xs = static_cast<const VARIANT*>(x->pvData);
            const VARIANT* ys = static_cast<const VARIANT*>(y->pvData);
            for (ULONG i = 0; i < x->rgsabound[0].cElements; ++i)
                if (!SameVariant(xs[i], ys[i])) return false;
            return true;
        }
        case VT_I4:
            return V_I4(&a) == V_I4(&b);
        case VT_R8:
            return V_R8(&a) == V_R8(&b);
        case VT_I8:
            return V_I8(&a) == V_I8(&b);
        default:
            return false;
        }
    }
};

class ValuesMessage : public IPCMessage {
public:
    ValuesMessage(int32_t id, const ValueSet& values) : id_(id), values_(values) {}
    bool Write(void* handle) override {
        const bool ok = WriteSerialize(handle, id_);
        values_.Write(handle);
        return ok;
    }

private:
    int32_t id_;
    const ValueSet& values_;
};


class IntsMessage : public IPCMessage {
public:
    IntsMessage(int32_t id, std::initializer_list<int32_t> values) : id_(id), values_(values) {}
    bool Write(void* handle) override {
        bool ok = WriteSerialize(handle, id_);
        for (int32_t v : values_) ok = WriteSerialize(handle, v);
        return ok;
    }

private:
    int32_t id_;
    std::vector<int32_t> values_;
};

class ValuesReturnedMessage : public IPCMessage {
public:
    ValuesReturnedMessage(bool ok, const ValueSet& values) : ok_(ok), values_(values) {}
    bool Write(void* handle) override {
        WriteSerialize(handle, static_cast<int32_t>(kValuesReturned));
        const bool ok = WriteSerialize(handle, ok_);
        values_.Write(handle);
        return ok;
    }

private:
    bool ok_;
    const ValueSet& values_;
};

class HelloMessage : public IPCMessage {
public:
    HelloMessage(int32_t pid, std::wstring commandLine, uint32_t flags, int32_t show)
        : pid_(pid), commandLine_(std::move(commandLine)), flags_(flags), show_(show) {}
    bool Write(void* handle) override {
        const int32_t id = kHello;
        WriteSerialize(handle, id);
        WriteSerialize(handle, pid_);
        WriteSerialize(handle, commandLine_);
        WriteSerialize(handle, flags_);
        WriteSerialize(handle, show_);
        return WriteSerialize(handle, static_cast<int32_t>(sizeof(void*) * 8));
    }

private:
    int32_t pid_;
    std::wstring commandLine_;
    uint32_t flags_;
    int32_t show_;
};

}  // namespace e2e
