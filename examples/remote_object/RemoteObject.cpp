// remote_object: a program that keeps using an automation object of the
// other width. Built 64-bit, it creates Scripting.Dictionary and
// VBScript.RegExp in a 32-bit surrogate (x86\wl_surrogate.exe beside
// workerlink.dll) and drives them through proxies, late-bound as any
// automation client would; built 32-bit, it does the same with a 64-bit one.
//
//   remote_object.exe [--bits=32|64]
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include <workerlink.h>

namespace {

// obj.name(args...) by name; `args` in their natural order (at most 4).
HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, VARIANT* result,
             const VARIANT* args = nullptr, UINT count = 0) {
    DISPID id = 0;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    VARIANT reversed[4];
    for (UINT i = 0; i < count && i < 4; ++i) reversed[i] = args[count - 1 - i];
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = (flags & DISPATCH_PROPERTYPUT) != 0;
    DISPPARAMS params = {reversed, isPut ? &put : nullptr, count, isPut ? 1u : 0u};
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &info, nullptr);
    if (hr == DISP_E_EXCEPTION)
        std::printf("  exception: %ls\n", info.bstrDescription ? info.bstrDescription : L"?");
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return hr;
}

VARIANT Text(const wchar_t* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

VARIANT Number(LONG n) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned ownBits = unsigned(sizeof(void*) * 8);
    unsigned bits = ownBits == 64 ? 32 : 64;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--bits=", 7) == 0) bits = unsigned(std::atoi(argv[i] + 7));

    // One surrogate (group 1) holds both objects; calls wait 10 s at most.
    WlRemoteOptions options = {sizeof options, bits, 1, 10000};
    IDispatch* dict = nullptr;
    IDispatch* regex = nullptr;
    HRESULT hr = WlCreateRemoteObject(L"Scripting.Dictionary", &options, &dict);
    if (SUCCEEDED(hr)) hr = WlCreateRemoteObject(L"VBScript.RegExp", &options, &regex);
    if (FAILED(hr)) {
        std::printf("WlCreateRemoteObject failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        if (dict != nullptr) dict->Release();
        return 1;
    }
    std::printf("a %u-bit host drives a %u-bit Scripting.Dictionary and VBScript.RegExp\n",
                ownBits, bits);

    int failures = 0;
    const wchar_t* names[] = {L"alpha", L"beta", L"gamma"};
    for (LONG i = 0; i < 3; ++i) {
        VARIANT args[2] = {Text(names[i]), Number((i + 1) * 100)};
        if (FAILED(Call(dict, L"Add", DISPATCH_METHOD, nullptr, args, 2))) ++failures;
        VariantClear(&args[0]);
    }
    VARIANT count;
    VariantInit(&count);
    if (FAILED(Call(dict, L"Count", DISPATCH_PROPERTYGET, &count)) || count.vt != VT_I4) ++failures;
    std::printf("result: dictionary count %ld\n", count.vt == VT_I4 ? long(count.lVal) : -1L);

    VARIANT key = Text(L"beta");
    VARIANT item;
    VariantInit(&item);
    if (FAILED(Call(dict, L"Item", DISPATCH_PROPERTYGET, &item, &key, 1))) ++failures;
    std::printf("result: dictionary item beta = %ld\n", item.vt == VT_I4 ? long(item.lVal) : -1L);
    VariantClear(&key);

    VARIANT pattern = Text(L"[0-9]+");
    VARIANT yes;
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    if (FAILED(Call(regex, L"Pattern", DISPATCH_PROPERTYPUT, nullptr, &pattern, 1)) ||
        FAILED(Call(regex, L"Global", DISPATCH_PROPERTYPUT, nullptr, &yes, 1)))
        ++failures;
    VariantClear(&pattern);
    VARIANT text = Text(L"width 32, then 64, then 128");
    VARIANT matches;
    VariantInit(&matches);
    if (FAILED(Call(regex, L"Execute", DISPATCH_METHOD, &matches, &text, 1)) ||
        matches.vt != VT_DISPATCH) {
        ++failures;
    } else {
        // For Each match In matches: _NewEnum and IEnumVARIANT, remotely.
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT enumerator;
        VariantInit(&enumerator);
        IEnumVARIANT* each = nullptr;
        if (SUCCEEDED(matches.pdispVal->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT,
                                               DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                                               &enumerator, nullptr, nullptr)) &&
            (enumerator.vt == VT_UNKNOWN || enumerator.vt == VT_DISPATCH) &&
            SUCCEEDED(enumerator.punkVal->QueryInterface(IID_IEnumVARIANT,
                                                         reinterpret_cast<void**>(&each)))) {
            std::printf("result: matches");
            VARIANT match;
            VariantInit(&match);
            while (each->Next(1, &match, nullptr) == S_OK) {
                VARIANT value;
                VariantInit(&value);
                if (match.vt == VT_DISPATCH &&
                    SUCCEEDED(Call(match.pdispVal, L"Value", DISPATCH_PROPERTYGET, &value)))
                    std::printf(" %ls", value.vt == VT_BSTR ? value.bstrVal : L"?");
                VariantClear(&value);
                VariantClear(&match);
            }
            std::printf("\n");
            each->Release();
        } else {
            ++failures;
        }
        VariantClear(&enumerator);
    }
    VariantClear(&matches);
    VariantClear(&text);

    regex->Release();
    dict->Release();  // the last one: the surrogate releases its objects and ends
    std::printf("result: %s\n", failures == 0 ? "ok" : "failed");
    return failures == 0 ? 0 : 1;
}
