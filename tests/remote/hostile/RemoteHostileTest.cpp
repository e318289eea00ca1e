// A surrogate that lies, hangs or dies (HostileSurrogate.cpp, found beside
// this executable's workerlink.dll as the real one would be): the host gets
// RPC_E_DISCONNECTED, never a crash, a hang or a leak, and every later call
// on the proxy fails at once.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Wait.h"
#include "workerlink.h"

namespace {

struct Releaser {
    void operator()(IDispatch* p) const {
        if (p != nullptr) p->Release();
    }
};
using Obj = std::unique_ptr<IDispatch, Releaser>;

Obj Create(const wchar_t* mode, uint32_t timeoutMs = 0, HRESULT* hr = nullptr) {
    WlRemoteOptions options = {sizeof options, 0, 0, timeoutMs};
    IDispatch* raw = nullptr;
    const HRESULT result = WlCreateRemoteObject(mode, &options, &raw);
    if (hr != nullptr) *hr = result;
    return Obj(raw);
}

// A property get with a by-reference argument, so that the reply's by-ref
// part is read too.
HRESULT Probe(IDispatch* object, VARIANT* result) {
    LONG number = 5;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BYREF | VT_I4;
    arg.plVal = &number;
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    UINT argError = 0;
    const HRESULT hr = object->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, result, &info,
                                      &argError);
    EXPECT_EQ(5, number) << "a refused reply writes nothing back";
    return hr;
}

SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    std::memset(&counters, 0, sizeof counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

const wchar_t* const kMalformed[] = {
    L"Hostile.Short",      L"Hostile.BadType",    L"Hostile.ByRefResult", L"Hostile.HugeArray",
    L"Hostile.BigArray",   L"Hostile.Bounds",     L"Hostile.Dims",        L"Hostile.Deep",
    L"Hostile.BadFlags",   L"Hostile.UndispatchedObject", L"Hostile.LongString",
    L"Hostile.BadDecimal", L"Hostile.OutIndex",   L"Hostile.OutTwice",    L"Hostile.OutType",
    L"Hostile.OutCount",   L"Hostile.Exit",
};

TEST(RemoteHostile, MalformedRepliesEndTheConnection) {
    for (const wchar_t* mode : kMalformed) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(mode)));
        Obj object = Create(mode);
        ASSERT_TRUE(object);
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(RPC_E_DISCONNECTED, Probe(object.get(), &result));
        EXPECT_EQ(VT_EMPTY, result.vt);
        EXPECT_EQ(RPC_E_DISCONNECTED, Probe(object.get(), &result)) << "and at once from then on";
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"Count");
        EXPECT_EQ(RPC_E_DISCONNECTED, object->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    }
}

TEST(RemoteHostile, HungSurrogateFailsAtItsTimeOutThenAtOnce) {
    // The time-out covers the creation too, and a loaded machine may take
    // longer than that to start a surrogate: a creation that ran out is
    // tried again (the hang is in the call, not in the creation).
    Obj object;
    for (int tries = 0; tries < 20 && !object; ++tries) object = Create(L"Hostile.Hang", 1500);
    ASSERT_TRUE(object);
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(RPC_E_DISCONNECTED, Probe(object.get(), &result));
    const DWORD start = GetTickCount();
    EXPECT_EQ(RPC_E_DISCONNECTED, Probe(object.get(), &result));
    // Well below the 1500 ms time-out that a second wait would take.
    EXPECT_LT(GetTickCount() - start, 1000u);
    object.reset();
    HRESULT hr = S_OK;
    Obj fresh = Create(L"Hostile.Spam", 0, &hr);
    EXPECT_EQ(S_OK, hr) << "a new creation makes a new surrogate";
}

TEST(RemoteHostile, NoObjectForASuccessIsRefused) {
    HRESULT hr = S_OK;
    Obj object = Create(L"Hostile.NoObject", 0, &hr);
    EXPECT_EQ(RPC_E_DISCONNECTED, hr);
    EXPECT_FALSE(object);
}

TEST(RemoteHostile, UnsolicitedMessagesAndRepliesAreIgnored) {
    Obj object = Create(L"Hostile.Spam");
    ASSERT_TRUE(object);
    for (int i = 0; i < 20; ++i) {
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(S_OK, Probe(object.get(), &result));
        EXPECT_EQ(VT_I4, result.vt);
        EXPECT_EQ(1234, result.lVal);
    }
}

TEST(RemoteHostile, UnknownHandlesBecomeProxiesThatReleaseSafely) {
    Obj object = Create(L"Hostile.Handles");
    ASSERT_TRUE(object);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Probe(object.get(), &result));
    ASSERT_EQ(VT_ARRAY | VT_UNKNOWN, result.vt);
    IUnknown** items = nullptr;
    SafeArrayAccessData(result.parray, reinterpret_cast<void**>(&items));
    IDispatch* inner = nullptr;
    EXPECT_EQ(S_OK, items[0]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&inner)));
    SafeArrayUnaccessData(result.parray);
    VariantClear(&result);
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(S_OK, Probe(inner, &result));
    VariantClear(&result);
    inner->Release();
}

TEST(RemoteHostile, RepeatedAttacksDoNotGrowTheHost) {
    // Warm up the allocator's pools, then measure.
    for (int round = 0; round < 2; ++round) {
        Obj object = Create(L"Hostile.BigArray");
        VARIANT result;
        VariantInit(&result);
        if (object) Probe(object.get(), &result);
    }
    const SIZE_T before = PrivateBytes();
    for (int round = 0; round < 12; ++round) {
        for (const wchar_t* mode : {L"Hostile.BigArray", L"Hostile.Deep", L"Hostile.Handles",
                                    L"Hostile.OutType", L"Hostile.LongString"}) {
            Obj object = Create(mode);
            ASSERT_TRUE(object);
            VARIANT result;
            VariantInit(&result);
            Probe(object.get(), &result);
            VariantClear(&result);
        }
    }
    const SIZE_T after = PrivateBytes();
    EXPECT_LT(after, before + (48u << 20)) << "before " << before << ", after " << after;
}

// No surrogate of the other width beside this folder's workerlink.dll.
TEST(RemoteHostile, MissingSurrogateNamesThePath) {
    static std::vector<std::string> lines;
    SetDebugLogCallback([](void*, const char* line) { lines.push_back(line); }, nullptr);
    WlRemoteOptions options = {sizeof options, sizeof(void*) == 8 ? 32u : 64u, 0, 0};
    IDispatch* raw = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              WlCreateRemoteObject(L"Scripting.Dictionary", &options, &raw));
    SetDebugLogCallback(nullptr, nullptr);
    EXPECT_EQ(nullptr, raw);
    bool named = false;
    for (const std::string& line : lines)
        named = named || line.find(sizeof(void*) == 8 ? "x86\\wl_surrogate.exe" : "x64\\wl_surrogate.exe") !=
                             std::string::npos;
    EXPECT_TRUE(named) << (lines.empty() ? std::string("no line") : lines.back());
}

}  // namespace
