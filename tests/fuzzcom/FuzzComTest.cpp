// Mutation fuzzing of the VARIANT and DISPPARAMS readers under real OLE
// Automation. Seeds are encodings made by the exported writers (nested
// arrays, BSTRs, every pointer-carrying type with pointer bits that aim at a
// trap page or at a fake COM object); a fixed-seed mutation loop reads each
// mutant through the exported readers, checks that everything the result
// points to is the caller's own, clears it with VariantClear (DISPPARAMS
// arrays with delete[], as serialize.h says) and checks that no allocation
// of the OLE allocator outlives the clear.
//
// The loop runs in a child with the BSTR cache of oleaut32 off, so that the
// allocation count is exact. The normal run is a few seconds; for a longer
// one: fuzzcom_tests.exe --iterations=N [--seed=S] (run directly as --child=fuzz, set
// OANOCACHE=1 first).
#include <gtest/gtest.h>

#include <windows.h>

#include <oleauto.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "serialize/SerializeStream.h"
#include "support/ChildProcess.h"
#include "workerlink/serialize.h"

using wl::SerializeStream;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kDefaultIterations = 1000000;
constexpr uint32_t kDefaultSeed = 0x5EED1234;

// --- where pointer bits aim ------------------------------------------------

// A page that faults on any access: pointer bits that aim here crash the test
// at once if a reader or VariantClear follows them.
uint8_t* trapPage = nullptr;

// The input being read, for the report of a fault or of a call through the
// fake object's table.
const Bytes* currentInput = nullptr;
uint32_t currentIteration = 0;

void DumpCurrentInput(const char* why) {
    if (currentInput == nullptr) {
        std::fprintf(stderr, "fuzzcom: trap sprung: %s\n", why);
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "fuzzcom: %s at iteration %u; input (%u bytes):\n", why, currentIteration,
                 currentInput ? unsigned(currentInput->size()) : 0u);
    if (currentInput != nullptr) {
        for (size_t i = 0; i < currentInput->size(); ++i)
            std::fprintf(stderr, "%02x%s", (*currentInput)[i], (i % 32 == 31) ? "\n" : "");
        std::fprintf(stderr, "\n");
    }
    std::fflush(stderr);
}

// Every slot of the fake object's table ends the process: a call through
// received pointer bits is the fault this test exists to catch, and the slots'
// argument counts differ, so returning would unbalance the stack anyway.
void __stdcall FakeSlot() {
    DumpCurrentInput("a call through pointer bits from the stream");
    ExitProcess(3);
}

struct FakeObject {
    void* const* vtable;
};
void* fakeTable[64];
FakeObject fakeObject = {fakeTable};

uintptr_t TrapAddress() { return reinterpret_cast<uintptr_t>(trapPage); }
uintptr_t FakeAddress() { return reinterpret_cast<uintptr_t>(&fakeObject); }

LONG CALLBACK ReportFault(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        DumpCurrentInput("access violation");
    return EXCEPTION_CONTINUE_SEARCH;
}

// A fault ends the process with its exception code, without starting the
// debugger.
LONG WINAPI EndOnFault(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void SetUpTraps() {
    if (trapPage != nullptr) return;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnFault);
    trapPage = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    for (void*& slot : fakeTable) slot = reinterpret_cast<void*>(&FakeSlot);
    AddVectoredExceptionHandler(1, ReportFault);
}

// --- counting the OLE allocator --------------------------------------------

// Counts the blocks of the task allocator (BSTRs and SAFEARRAYs come from it)
// that are alive.
class AllocationCounter : public IMallocSpy {
public:
    LONG live = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
            *out = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T request) override { return request; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override {
        if (actual != nullptr) InterlockedIncrement(&live);
        return actual;
    }
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL spyed) override {
        if (request != nullptr && spyed) InterlockedDecrement(&live);
        return request;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest,
                                        BOOL) override {
        *newRequest = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

// --- seeds from the real writers -------------------------------------------

Bytes Contents(const SerializeStream& s) {
    return s.GetData() ? Bytes(s.GetData(), s.GetData() + s.GetSize()) : Bytes();
}

VARIANT Raw(VARTYPE vt, uint32_t low, uint32_t high = 0) {
    VARIANT v;
    std::memset(&v, 0, sizeof(v));
    V_VT(&v) = vt;
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8, &low, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 12, &high, 4);
    return v;
}

// Pointer bits where the VARIANT keeps its pointers: the first at the value
// (offset 8), the second (VT_RECORD's pRecInfo) right behind it.
VARIANT Aimed(VARTYPE vt, uintptr_t first, uintptr_t second = 0) {
    VARIANT v;
    std::memset(&v, 0, sizeof(v));
    V_VT(&v) = vt;
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8, &first, sizeof(first));
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8 + sizeof(first), &second, sizeof(second));
    return v;
}

// A one-dimensional array of VARIANTs, lower bound `lower`; the elements are
// copied in (VariantCopy, so pointer-carrying ones must not be passed).
SAFEARRAY* MakeArray(LONG lower, const std::vector<VARIANT>& elements) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(elements.size()), lower};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (size_t i = 0; i < elements.size(); ++i) {
        LONG index = lower + static_cast<LONG>(i);
        SafeArrayPutElement(array, &index, const_cast<VARIANT*>(&elements[i]));
    }
    return array;
}

// Puts raw 16-byte blocks (pointer bits included) straight into an array's
// storage, which SafeArrayPutElement would try to AddRef.
SAFEARRAY* MakeRawArray(const std::vector<VARIANT>& blocks) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(blocks.size()), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, blocks.data(), blocks.size() * sizeof(VARIANT));
    SafeArrayUnaccessData(array);
    return array;
}

// Frees an array made by MakeRawArray without following its pointer bits.
void DestroyRawArray(SAFEARRAY* array) {
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memset(data, 0, array->rgsabound[0].cElements * sizeof(VARIANT));
    SafeArrayUnaccessData(array);
    SafeArrayDestroy(array);
}

VARIANT Wrap(SAFEARRAY* array) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&v) = array;
    return v;
}

VARIANT Str(const wchar_t* text, UINT length) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(text, length);
    return v;
}

VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

// Every pointer-carrying type, aimed at the trap page or the fake object.
std::vector<VARIANT> PointerBlocks() {
    const uintptr_t trap = TrapAddress();
    const uintptr_t fake = FakeAddress();
    const VARTYPE byrefs[] = {VT_I4,
                              VT_BSTR,
                              VT_VARIANT,
                              VT_DISPATCH,
                              VT_UNKNOWN,
                              VT_RECORD,
                              VT_DECIMAL,
                              VT_ARRAY | VT_VARIANT,
                              VT_ARRAY | VT_BSTR};
    std::vector<VARIANT> blocks = {
        Aimed(VT_DISPATCH, fake),
        Aimed(VT_UNKNOWN, fake),
        Aimed(VT_RECORD, trap, fake),  // pvRecord, pRecInfo
        Aimed(VT_ARRAY | VT_I4, trap),
        Aimed(VT_ARRAY | VT_BSTR, trap),
        Aimed(VT_ARRAY | VT_DISPATCH, trap),
        Aimed(VT_ARRAY | VT_UNKNOWN, trap),
        Aimed(VT_ARRAY | VT_RECORD, trap),
        Aimed(VT_LPSTR, trap),
        Aimed(VT_LPWSTR, trap),
        Aimed(VT_PTR, trap),
        Aimed(VT_SAFEARRAY, trap),
        Aimed(VT_CARRAY, trap),
        Aimed(VT_USERDEFINED, trap),
        Aimed(VT_BLOB, trap),
        Aimed(VT_STREAM, fake),
        Aimed(VT_STORAGE, fake),
        Aimed(VT_CF, trap),
        Aimed(VT_CLSID, trap),
        Aimed(VT_VECTOR | VT_I4, trap),
        Aimed(VT_INT_PTR, trap),
        Aimed(VT_VOID, trap),
        Aimed(0x7fff, trap),
        Aimed(0xffff, fake, fake),
    };
    for (VARTYPE vt : byrefs) blocks.push_back(Aimed(VT_BYREF | vt, trap, fake));
    return blocks;
}

struct Corpus {
    std::vector<Bytes> seeds;
};

Bytes WriteOne(const VARIANT& v) {
    SerializeStream s;
    WriteSerialize(s.AsHandle(), v);
    return Contents(s);
}

// The inputs kept under fuzz/regressions/com (shared with the native
// com_fuzzer), when the source tree is reachable from the test.
void AddKeptInputs(Corpus& corpus) {
#ifdef WL_FUZZCOM_REGRESSIONS
    const std::string dir = WL_FUZZCOM_REGRESSIONS;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + "/*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        FILE* f = std::fopen((dir + "/" + found.cFileName).c_str(), "rb");
        if (f == nullptr) continue;
        Bytes bytes;
        uint8_t chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
        corpus.seeds.push_back(bytes);
    } while (FindNextFileA(find, &found));
    FindClose(find);
#else
    (void)corpus;
#endif
}

Corpus MakeSeeds() {
    Corpus corpus;
    AddKeptInputs(corpus);
    auto add = [&](const VARIANT& v) { corpus.seeds.push_back(WriteOne(v)); };

    // Self-contained values.
    add(I4(5));
    VARIANT v = Raw(VT_R8, 0, 0x40091EB8);
    add(v);
    DECIMAL dec = {};
    dec.Lo64 = 123456789;
    dec.scale = 3;
    VARIANT d;
    VariantInit(&d);
    std::memcpy(&d, &dec, sizeof(dec));
    V_VT(&d) = VT_DECIMAL;
    add(d);
    add(Raw(VT_CY, 10000, 1));
    add(Raw(VT_BOOL, 0xffff));
    add(Raw(VT_ERROR, 0x80020004));
    add(Raw(VT_EMPTY, 0));
    add(Raw(VT_NULL, 0));

    // BSTRs: text, empty, with an inner zero, and a NULL one.
    VARIANT abc = Str(L"abc", 3);
    add(abc);
    VARIANT empty = Str(L"", 0);
    add(empty);
    VARIANT inner = Str(L"a\0bc", 4);
    add(inner);
    add(Raw(VT_BSTR, 0));

    // Arrays: two values at lower bound 1, empty, nested three deep with
    // strings, and arrays holding pointer-carrying blocks.
    VARIANT two = Wrap(MakeArray(1, {I4(1), I4(2)}));
    add(two);
    VARIANT none = Wrap(MakeArray(0, {}));
    add(none);
    VARIANT level3 = Wrap(MakeArray(0, {abc, I4(3)}));
    VARIANT level2 = Wrap(MakeArray(0, {level3, inner, two}));
    VARIANT level1 = Wrap(MakeArray(0, {level2, empty, Raw(VT_NULL, 0)}));
    add(level1);
    VARIANT pointers = Wrap(MakeRawArray(PointerBlocks()));
    add(pointers);
    VARIANT mixed = Wrap(MakeRawArray({Aimed(VT_DISPATCH, FakeAddress()), abc, two}));
    add(mixed);

    // Each pointer-carrying type alone.
    for (const VARIANT& p : PointerBlocks()) add(p);

    // Several values in a row, as a message holds them.
    {
        SerializeStream s;
        WriteSerialize(s.AsHandle(), abc);
        WriteSerialize(s.AsHandle(), level1);
        WriteSerialize(s.AsHandle(), Aimed(VT_UNKNOWN, FakeAddress()));
        WriteSerialize(s.AsHandle(), two);
        corpus.seeds.push_back(Contents(s));
    }

    // DISPPARAMS: one VT_I4 with one named argument (-3); three arguments
    // with a string, an array and a dispatch pointer; nothing at all.
    {
        VARIANT args[1] = {I4(7)};
        DISPID named[1] = {DISPID_PROPERTYPUT};
        DISPPARAMS dp = {args, named, 1, 1};
        SerializeStream s;
        WriteSerialize(s.AsHandle(), dp);
        corpus.seeds.push_back(Contents(s));
    }
    {
        VARIANT args[3] = {abc, level2, Aimed(VT_DISPATCH, FakeAddress())};
        DISPID named[2] = {1, -5};
        DISPPARAMS dp = {args, named, 3, 2};
        SerializeStream s;
        WriteSerialize(s.AsHandle(), dp);
        corpus.seeds.push_back(Contents(s));
    }
    {
        DISPPARAMS dp = {nullptr, nullptr, 0, 0};
        SerializeStream s;
        WriteSerialize(s.AsHandle(), dp);
        corpus.seeds.push_back(Contents(s));
    }

    VariantClear(&level1);  // holds copies of level2, level3 and the rest
    VariantClear(&level2);
    VariantClear(&level3);
    VariantClear(&two);
    VariantClear(&none);
    DestroyRawArray(V_ARRAY(&pointers));
    DestroyRawArray(V_ARRAY(&mixed));
    VariantClear(&abc);
    VariantClear(&empty);
    VariantClear(&inner);
    return corpus;
}

// --- mutation ----------------------------------------------------------------

class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 16);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }

private:
    uint64_t state_;
};

// The offsets of the VARIANT blocks in an encoding, walked as the format
// says (as far as the bytes go), so that mutations can aim at a vt field or
// at pointer bits.
void WalkVariant(const Bytes& b, size_t& at, std::vector<size_t>& blocks, int depth) {
    if (at + 16 > b.size() || depth > 40) {
        at = b.size();
        return;
    }
    blocks.push_back(at);
    uint16_t vt;
    uint32_t pointer;
    std::memcpy(&vt, &b[at], 2);
    std::memcpy(&pointer, &b[at + 8], 4);
    at += 16;
    if (vt == VT_BSTR && pointer != 0) {
        if (at + 4 > b.size()) return void(at = b.size());
        uint32_t length;
        std::memcpy(&length, &b[at], 4);
        at = (uint64_t(at) + 6 + length > b.size()) ? b.size() : at + 6 + length;
    } else if (vt == (VT_ARRAY | VT_VARIANT)) {
        if (at + 4 > b.size()) return void(at = b.size());
        int32_t count;
        std::memcpy(&count, &b[at], 4);
        at += 4;
        for (int32_t i = 0; i < count && at < b.size(); ++i) WalkVariant(b, at, blocks, depth + 1);
    }
}

std::vector<size_t> BlockOffsets(const Bytes& b) {
    std::vector<size_t> blocks;
    size_t at = 0;
    while (at < b.size() && blocks.size() < 4096) WalkVariant(b, at, blocks, 0);
    // A DISPPARAMS starts with a count: its blocks begin 4 bytes in.
    size_t dispAt = 4;
    while (dispAt < b.size() && blocks.size() < 8192) WalkVariant(b, dispAt, blocks, 0);
    return blocks;
}

void Put32(Bytes& b, size_t at, uint32_t value) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &value, 4);
}

const VARTYPE kInterestingTypes[] = {VT_EMPTY,
                                     VT_NULL,
                                     VT_I4,
                                     VT_R8,
                                     VT_BSTR,
                                     VT_DISPATCH,
                                     VT_ERROR,
                                     VT_BOOL,
                                     VT_VARIANT,
                                     VT_UNKNOWN,
                                     VT_DECIMAL,
                                     VT_I8,
                                     VT_RECORD,
                                     VT_LPWSTR,
                                     VT_ARRAY | VT_VARIANT,
                                     VT_ARRAY | VT_BSTR,
                                     VT_ARRAY | VT_UNKNOWN,
                                     VT_ARRAY | VT_RECORD,
                                     VT_BYREF | VT_VARIANT,
                                     VT_BYREF | VT_BSTR,
                                     VT_BYREF | VT_DISPATCH,
                                     VT_BYREF | VT_ARRAY | VT_VARIANT,
                                     VT_VECTOR | VT_BSTR,
                                     VT_BSTR | VT_RESERVED,
                                     0xffff,
                                     0x0fff};

const uint32_t kInterestingCounts[] = {0,          1,          2,          3,
                                       16,         0x7fffffff, 0x80000000, 0xffffffff,
                                       0xfffffffe, 0x10000000, 0x0fffffff, 0x40000000};

Bytes Mutate(const Corpus& corpus, Random& rng) {
    Bytes b = corpus.seeds[rng.Below(static_cast<uint32_t>(corpus.seeds.size()))];
    const uint32_t rounds = 1 + rng.Below(4);
    for (uint32_t r = 0; r < rounds; ++r) {
        const std::vector<size_t> blocks = BlockOffsets(b);
        const size_t block = blocks.empty() ? 0 : blocks[rng.Below(uint32_t(blocks.size()))];
        switch (rng.Below(10)) {
            case 0:  // a vt field
                if (block + 2 <= b.size()) {
                    const VARTYPE vt = kInterestingTypes[rng.Below(sizeof(kInterestingTypes) /
                                                                   sizeof(kInterestingTypes[0]))];
                    std::memcpy(&b[block], &vt, 2);
                }
                break;
            case 1:  // pointer bits
                Put32(b, block + 8 + 4 * rng.Below(2),
                      rng.Below(3) == 0 ? rng.Next()
                                        : (rng.Below(2) ? TrapAddress() : FakeAddress()));
                break;
            case 2:  // a count or a length (just after a block, or anywhere)
                Put32(b, rng.Below(2) ? block + 16 : rng.Below(uint32_t(b.size() + 1)),
                      kInterestingCounts[rng.Below(sizeof(kInterestingCounts) / 4)]);
                break;
            case 3:
                if (!b.empty()) b[rng.Below(uint32_t(b.size()))] ^= uint8_t(1u << rng.Below(8));
                break;
            case 4:
                if (!b.empty()) b[rng.Below(uint32_t(b.size()))] = uint8_t(rng.Next());
                break;
            case 5:  // cut short
                b.resize(rng.Below(uint32_t(b.size() + 1)));
                break;
            case 6: {  // repeat a run
                if (b.empty()) break;
                const size_t from = rng.Below(uint32_t(b.size()));
                const size_t length =
                    1 + rng.Below(uint32_t(std::min<size_t>(64, b.size() - from)));
                Bytes run(b.begin() + from, b.begin() + from + length);
                b.insert(b.begin() + rng.Below(uint32_t(b.size() + 1)), run.begin(), run.end());
                break;
            }
            case 7: {  // splice with another seed
                const Bytes& other = corpus.seeds[rng.Below(uint32_t(corpus.seeds.size()))];
                b.resize(rng.Below(uint32_t(b.size() + 1)));
                const size_t from = rng.Below(uint32_t(other.size() + 1));
                b.insert(b.end(), other.begin() + from, other.end());
                break;
            }
            case 8:  // drop a run
                if (!b.empty()) {
                    const size_t from = rng.Below(uint32_t(b.size()));
                    b.erase(b.begin() + from,
                            b.begin() + from + rng.Below(uint32_t(b.size() - from + 1)));
                }
                break;
            case 9:  // a whole pointer block in place of one
                if (block + 16 <= b.size()) {
                    const std::vector<VARIANT> p = PointerBlocks();
                    std::memcpy(&b[block], &p[rng.Below(uint32_t(p.size()))], 16);
                }
                break;
        }
        if (b.size() > 16384) b.resize(16384);
    }
    return b;
}

// --- what a result may hold ------------------------------------------------

struct Stats {
    uint64_t strings = 0;
    uint64_t arrays = 0;
    uint64_t pointerTypes = 0;
    uint64_t variants = 0;
    uint64_t dispparams = 0;
    uint64_t failedStreams = 0;
    uint64_t bytes = 0;
};

bool IsSelfContained(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Checks that everything `v` points to was made for the caller: a BSTR that
// can be read to its end, an array of VARIANTs as the reader makes them, and
// no pointer bits in any other type. Returns a reason, or null.
const char* CheckOwned(const VARIANT& v, int depth, Stats* stats = nullptr) {
    const VARTYPE vt = V_VT(&v);
    if (vt == VT_BSTR) {
        BSTR s = V_BSTR(&v);
        if (stats != nullptr && s != nullptr) ++stats->strings;
        if (s == nullptr) return nullptr;
        const UINT length = SysStringLen(s);
        volatile wchar_t sink = 0;
        for (UINT i = 0; i <= length; ++i) sink = sink + s[i];
        if (s[length] != 0) return "BSTR without its terminator";
        return nullptr;
    }
    if (vt == (VT_ARRAY | VT_VARIANT)) {
        SAFEARRAY* a = V_ARRAY(&v);
        if (a == nullptr) return nullptr;
        if (stats != nullptr) ++stats->arrays;
        if (depth > 64) return "arrays nested deeper than the reader allows";
        if (SafeArrayGetDim(a) != 1 || a->cbElements != sizeof(VARIANT))
            return "array not one-dimensional of VARIANTs";
        if (a->rgsabound[0].lLbound != 0) return "array lower bound not 0";
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(a, &data))) return "array data not accessible";
        const char* why = nullptr;
        const VARIANT* e = static_cast<const VARIANT*>(data);
        for (ULONG i = 0; i < a->rgsabound[0].cElements && why == nullptr; ++i)
            why = CheckOwned(e[i], depth + 1, stats);
        SafeArrayUnaccessData(a);
        return why;
    }
    if (IsSelfContained(vt)) return nullptr;
    if (stats != nullptr) ++stats->pointerTypes;
    uint64_t bits;
    std::memcpy(&bits, reinterpret_cast<const uint8_t*>(&v) + 8, 8);
    return bits == 0 ? nullptr : "pointer bits from the stream in the result";
}

// Reads everything it can from `input` as VARIANTs, then again as one
// DISPPARAMS, clearing each result. A reason on the first broken property.
std::string ReadAndClear(const Bytes& input, AllocationCounter& counter, Stats& stats) {
    const LONG baseline = counter.live;
    {
        SerializeStream s(input.data(), static_cast<int32_t>(input.size()));
        for (int n = 0; n < 8 && !s.IsFailed() && s.GetRemaining() > 0; ++n) {
            VARIANT v;
            VariantInit(&v);
            if (!ReadSerialize(s.AsHandle(), v)) return "ReadSerialize(VARIANT) returned false";
            ++stats.variants;
            if (const char* why = CheckOwned(v, 0, &stats)) return why;
            const HRESULT hr = VariantClear(&v);
            // VariantClear refuses a vt it does not know, and frees nothing.
            if (hr != S_OK && hr != DISP_E_BADVARTYPE) return "VariantClear failed";
            if (hr == S_OK && V_VT(&v) != VT_EMPTY) return "VariantClear left a type";
        }
        if (s.IsFailed()) ++stats.failedStreams;
    }
    {
        SerializeStream s(input.data(), static_cast<int32_t>(input.size()));
        DISPPARAMS dp;
        std::memset(&dp, 0xCD, sizeof(dp));
        if (!ReadSerialize(s.AsHandle(), dp)) return "ReadSerialize(DISPPARAMS) returned false";
        ++stats.dispparams;
        if ((dp.cArgs == 0) != (dp.rgvarg == nullptr)) return "cArgs and rgvarg disagree";
        if ((dp.cNamedArgs == 0) != (dp.rgdispidNamedArgs == nullptr))
            return "cNamedArgs and rgdispidNamedArgs disagree";
        if (uint64_t(dp.cArgs) * 16 + uint64_t(dp.cNamedArgs) * 4 > input.size())
            return "DISPPARAMS counts beyond what the stream held";
        for (UINT i = 0; i < dp.cArgs; ++i) {
            if (const char* why = CheckOwned(dp.rgvarg[i], 0, &stats)) return why;
            const HRESULT hr = VariantClear(&dp.rgvarg[i]);
            if (hr != S_OK && hr != DISP_E_BADVARTYPE) return "VariantClear failed on an argument";
        }
        volatile uint32_t sink = 0;
        for (UINT i = 0; i < dp.cNamedArgs; ++i)
            sink = sink + static_cast<uint32_t>(dp.rgdispidNamedArgs[i]);
        delete[] dp.rgvarg;
        delete[] dp.rgdispidNamedArgs;
    }
    stats.bytes += input.size();
    if (counter.live != baseline) return "OLE allocations outlived VariantClear";
    return std::string();
}

// Every heap of the process is still consistent: a reader that wrote past
// an allocation would show here long before it crashed.
bool HeapsValid() {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    return true;
}

uint32_t ArgValue(int argc, wchar_t** argv, const wchar_t* name, uint32_t fallback) {
    const size_t n = std::wcslen(name);
    for (int i = 1; i < argc; ++i)
        if (std::wcsncmp(argv[i], name, n) == 0) return std::wcstoul(argv[i] + n, nullptr, 0);
    return fallback;
}

}  // namespace

// The mutation loop; exit code 0 when every input held.
WL_CHILD_MAIN(fuzz) {
    const uint32_t iterations = ArgValue(argc, argv, L"--iterations=", kDefaultIterations);
    const uint32_t seed = ArgValue(argc, argv, L"--seed=", kDefaultSeed);
    SetUpTraps();
    AllocationCounter counter;
    if (FAILED(CoRegisterMallocSpy(&counter))) {
        std::fprintf(stderr, "fuzzcom: CoRegisterMallocSpy failed\n");
        return 2;
    }
    // The count must see the readers' allocations, or the leak check below
    // would pass on anything.
    {
        const LONG before = counter.live;
        BSTR probe = SysAllocString(L"probe");
        SAFEARRAYBOUND bound = {2, 0};
        SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
        const LONG during = counter.live;
        SysFreeString(probe);
        SafeArrayDestroy(array);
        if (during < before + 2 || counter.live != before) {
            std::fprintf(stderr,
                         "fuzzcom: the allocation count does not see BSTRs and arrays "
                         "(%ld, %ld, %ld; is OANOCACHE set?)\n",
                         before, during, counter.live);
            return 2;
        }
    }
    const Corpus corpus = MakeSeeds();
    Random rng(seed);
    Stats stats;
    const DWORD start = GetTickCount();
    int status = 0;
    for (uint32_t i = 0; i < iterations + corpus.seeds.size(); ++i) {
        currentIteration = i;
        // The seeds as they are first, then their mutants.
        const Bytes input = i < corpus.seeds.size() ? corpus.seeds[i] : Mutate(corpus, rng);
        currentInput = &input;
        std::string why = ReadAndClear(input, counter, stats);
        if (why.empty() && (i % 65536 == 0 || i + 1 == iterations + corpus.seeds.size()) &&
            !HeapsValid())
            why = "a heap is corrupt (the fault lies at or before this input)";
        if (!why.empty()) {
            DumpCurrentInput(why.c_str());
            status = 1;
            break;
        }
    }
    currentInput = nullptr;
    std::fprintf(stderr,
                 "fuzzcom: seed 0x%08x, %u inputs (%u seeds), %llu VARIANT and %llu DISPPARAMS "
                 "reads (%llu strings, %llu arrays, %llu pointer types), %llu streams cut short, "
                 "%llu bytes, %lu ms\n",
                 seed, iterations + unsigned(corpus.seeds.size()), unsigned(corpus.seeds.size()),
                 static_cast<unsigned long long>(stats.variants),
                 static_cast<unsigned long long>(stats.dispparams),
                 static_cast<unsigned long long>(stats.strings),
                 static_cast<unsigned long long>(stats.arrays),
                 static_cast<unsigned long long>(stats.pointerTypes),
                 static_cast<unsigned long long>(stats.failedStreams),
                 static_cast<unsigned long long>(stats.bytes),
                 static_cast<unsigned long>(GetTickCount() - start));
    CoRevokeMallocSpy();
    return status;
}

// Proves that the traps catch what they are there for: clearing a
// VT_DISPATCH whose pointer bits aim at the fake object ends the process with
// 3, and touching the trap page faults.
WL_CHILD_MAIN(trap) {
    SetUpTraps();
    if (argc > 2 && std::wcscmp(argv[2], L"page") == 0) {
        volatile uint8_t sink = *trapPage;
        (void)sink;
        return 0;
    }
    VARIANT v = Aimed(VT_DISPATCH, FakeAddress());
    VariantClear(&v);
    return 0;
}

namespace {

TEST(FuzzCom, TrapsCatchForeignPointers) {
    wltest::ChildProcess fake;
    ASSERT_TRUE(fake.Start("trap", L"object"));
    EXPECT_EQ(3, fake.Wait(30000));
    wltest::ChildProcess page;
    ASSERT_TRUE(page.Start("trap", L"page"));
    EXPECT_EQ(static_cast<int>(EXCEPTION_ACCESS_VIOLATION), page.Wait(30000));
}

// The seeds read back as written: strings and arrays intact, and every
// pointer-carrying type with its pointer bits gone.
TEST(FuzzCom, SeedsReadBackOwned) {
    SetUpTraps();
    const Corpus corpus = MakeSeeds();
    ASSERT_GT(corpus.seeds.size(), 40u);
    for (const VARIANT& p : PointerBlocks()) {
        SCOPED_TRACE(testing::Message() << "vt " << V_VT(&p));
        const Bytes bytes = WriteOne(p);
        ASSERT_EQ(16u, bytes.size());
        SerializeStream s(bytes.data(), 16);
        VARIANT v;
        VariantInit(&v);
        ReadSerialize(s.AsHandle(), v);
        EXPECT_FALSE(s.IsFailed());
        EXPECT_EQ(V_VT(&p), V_VT(&v));
        EXPECT_EQ(nullptr, CheckOwned(v, 0));
        VariantClear(&v);
    }
}

// The loop in a child whose oleaut32 keeps no BSTR cache, so that every
// allocation is counted.
TEST(FuzzCom, MutantsReadAndClearWithoutTouchingForeignMemory) {
    std::wstring args;
    for (const wchar_t* name : {L"--iterations=", L"--seed="}) {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        for (int i = 1; i < argc; ++i)
            if (std::wcsncmp(argv[i], name, std::wcslen(name)) == 0)
                args += L" " + std::wstring(argv[i]);
        LocalFree(argv);
    }
    SetEnvironmentVariableW(L"OANOCACHE", L"1");
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("fuzz", args));
    EXPECT_EQ(0, child.Wait(30 * 60 * 1000));
}

}  // namespace
