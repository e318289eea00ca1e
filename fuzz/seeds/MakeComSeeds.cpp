// Seeds of com_fuzzer: VARIANT and DISPPARAMS encodings made by the real
// writers (ComValues.cpp) over the OLE stand-in. Usage: make_com_seeds OUTDIR.
#include <oleauto.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serialize/ComValues.h"
#include "serialize/SerializeStream.h"

using wl::SerializeStream;

namespace {

// Set by main before the first Save, which builds its paths from it.
std::string outDir;

// A file that cannot be opened is reported and skipped, and the run continues. An empty stream
// still gives a file, of zero length.
void Save(const std::string& name, const SerializeStream& s) {
    const std::string path = outDir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return std::perror(path.c_str());
    if (s.GetSize() > 0) std::fwrite(s.GetData(), 1, size_t(s.GetSize()), f);
    std::fclose(f);
}

// Places the two halves at offsets 8 and 12, where the payload starts, whatever type vt claims.
// Zeroing first keeps leftover stack bytes out of the value. On a little-endian machine, low 0 and
// high 0x40091EB8 under VT_R8 read as a double of about 3.14.
VARIANT Raw(VARTYPE vt, uint32_t low, uint32_t high = 0) {
    VARIANT v;
    std::memset(&v, 0, sizeof(v));
    V_VT(&v) = vt;
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8, &low, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 12, &high, 4);
    return v;
}

// The length is passed explicitly so that text with an inner zero, such as the four units of
// L"a\0bc", is kept whole.
VARIANT Str(const wchar_t* text, UINT length) {
    VARIANT v = Raw(VT_BSTR, 0);
    V_BSTR(&v) = SysAllocStringLen(text, length);
    return v;
}

// Takes ownership of the elements.
VARIANT Array(LONG lower, const std::vector<VARIANT>& elements) {
    SAFEARRAYBOUND bound = {ULONG(elements.size()), lower};
    SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
    // A bitwise move: strings and nested arrays now belong to the new array, so the vector's
    // copies must not be cleared. The slots overwritten were VT_EMPTY, so nothing is lost.
    if (!elements.empty()) std::memcpy(a->pvData, elements.data(), elements.size() * sizeof(VARIANT));
    VARIANT v = Raw(VT_ARRAY | VT_VARIANT, 0);
    V_ARRAY(&v) = a;
    return v;
}

// Consumes v: whatever string or array it owns is freed here once the seed is saved.
void One(const std::string& name, VARIANT v) {
    SerializeStream s;
    wl::WriteVariant(s, v);
    Save(name, s);
    // Pointer-carrying blocks hold made-up bits: drop them before clearing.
    if (V_VT(&v) != VT_BSTR && V_VT(&v) != (VT_ARRAY | VT_VARIANT)) V_VT(&v) = VT_EMPTY;
    VariantClear(&v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    outDir = argv[1];
    // The result is ignored, so an output directory that already exists is fine.
    mkdir(outDir.c_str(), 0755);
    One("i4", Raw(VT_I4, 5));
    One("r8", Raw(VT_R8, 0, 0x40091EB8));
    One("decimal", Raw(VT_DECIMAL | 0, 123456789));
    One("bstr_abc", Str(L"abc", 3));
    One("bstr_empty", Str(L"", 0));
    One("bstr_inner_zero", Str(L"a\0bc", 4));
    // Differs from bstr_empty: there the pointer leads to an allocated string of length 0, here it
    // is null.
    One("bstr_null", Raw(VT_BSTR, 0));
    One("array_lower1", Array(1, {Raw(VT_I4, 1), Raw(VT_I4, 2)}));
    One("array_empty", Array(0, {}));
    // Three arrays deep, with strings at different levels. The single clear in One releases all
    // three arrays and three strings.
    One("array_nested",
        Array(0, {Array(0, {Array(0, {Str(L"deep", 4), Raw(VT_I4, 3)}), Str(L"x", 1)}), Str(L"", 0),
                  Raw(VT_NULL, 0)}));
    // The number in the file name is the decimal tag: VT_ARRAY | VT_I4 is 8192 + 3, giving
    // pointer_8195.
    const VARTYPE pointers[] = {VT_DISPATCH,        VT_UNKNOWN,
                                VT_RECORD,          VT_ARRAY | VT_I4,
                                VT_ARRAY | VT_BSTR, VT_ARRAY | VT_UNKNOWN,
                                VT_BYREF | VT_I4,   VT_BYREF | VT_VARIANT,
                                VT_BYREF | VT_BSTR, VT_VECTOR | VT_I4,
                                31 /* VT_LPWSTR */, 0xffff};
    for (VARTYPE vt : pointers)
        One("pointer_" + std::to_string(vt), Raw(vt, 0xDEADBEE0, 0xFEEDF00D));
    {
        SerializeStream s;
        std::vector<VARIANT> mixed = {Raw(VT_DISPATCH, 0xDEADBEE0), Str(L"abc", 3),
                                      Raw(VT_UNKNOWN, 0xFEEDF00D)};
        VARIANT a = Array(0, mixed);
        wl::WriteVariant(s, a);
        Save("array_with_pointers", s);
        VARIANT* e = static_cast<VARIANT*>(V_ARRAY(&a)->pvData);
        // Elements 0 and 2 carry made-up pointers that would make VariantClear abort, so they are
        // emptied after writing. Element 1 keeps its tag because its string must be freed.
        V_VT(&e[0]) = VT_EMPTY;
        V_VT(&e[2]) = VT_EMPTY;
        VariantClear(&a);
    }
    {
        VARIANT args[1] = {Raw(VT_I4, 7)};
        DISPID named[1] = {-3};
        DISPPARAMS dp = {args, named, 1, 1};
        SerializeStream s;
        wl::WriteDispParams(s, dp);
        Save("dispparams_put", s);
    }
    {
        VARIANT args[3] = {Str(L"abc", 3), Array(0, {Raw(VT_I4, 1)}), Raw(VT_DISPATCH, 0xDEADBEE0)};
        // Two names for three arguments, so the two counts differ in this seed.
        DISPID named[2] = {1, -5};
        DISPPARAMS dp = {args, named, 3, 2};
        SerializeStream s;
        wl::WriteDispParams(s, dp);
        Save("dispparams_three", s);
        // Just the string and the array own memory. The third argument holds made-up bits, and
        // clearing it would abort.
        VariantClear(&args[0]);
        VariantClear(&args[1]);
    }
    return 0;
}
