// Remote objects against Wine's own automation objects: every call made on a
// proxy is made on the same object in-process too, and the two must agree.
// Each case runs with a surrogate of this width and of the other one.
#include <gtest/gtest.h>

#include <windows.h>
#include <oaidl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "RemoteSupport.h"
#include "support/ChildProcess.h"
#include "support/PeerBuild.h"
#include "support/Wait.h"
#include "workerlink.h"

namespace wltest {
namespace {

struct Releaser {
    void operator()(IUnknown* p) const {
        if (p != nullptr) p->Release();
    }
};
using Obj = std::unique_ptr<IDispatch, Releaser>;

// The peer's surrogate sits in x86\ or x64\ beside workerlink.dll (the test
// build copies it there from the peer build).
bool PeerSurrogatePresent() {
    const std::wstring path = SelfDir() + (kSelfBits == 64 ? L"x86\\" : L"x64\\") + L"wl_surrogate.exe";
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::set<DWORD> PidSet() {
    const std::vector<DWORD> pids = SurrogatePids();
    return std::set<DWORD>(pids.begin(), pids.end());
}

// The one surrogate started between `before` and now, or 0.
DWORD NewSurrogate(const std::set<DWORD>& before) {
    DWORD found = 0;
    int count = 0;
    for (DWORD pid : SurrogatePids())
        if (before.count(pid) == 0) {
            found = pid;
            ++count;
        }
    return count == 1 ? found : 0;
}

bool ProcessEnded(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

class Remote : public ::testing::TestWithParam<WorkerBuild> {
protected:
    void SetUp() override {
        WL_SKIP_WITHOUT_PEER(GetParam());
        if (GetParam() == WorkerBuild::Peer && !PeerSurrogatePresent())
            GTEST_SKIP() << "the peer build's surrogate has not been copied beside this one";
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        bits = uint32_t(WorkerBits(GetParam()));
    }
    void TearDown() override { CoUninitialize(); }

    Obj Local(const wchar_t* progID) {
        Obj o(CreateLocal(progID));
        EXPECT_NE(nullptr, o.get()) << "in-process " << ::testing::PrintToString(std::wstring(progID));
        return o;
    }
    Obj Make(const wchar_t* progID, uint32_t group = 0, uint32_t timeoutMs = 0) {
        IDispatch* raw = nullptr;
        const HRESULT hr = CreateRemote(progID, bits, group, &raw, timeoutMs);
        EXPECT_EQ(S_OK, hr) << std::hex << hr;
        return Obj(raw);
    }

    uint32_t bits = 0;
};

// The same call on both; they must agree.
#define EXPECT_BOTH(call)                                                 \
    do {                                                                  \
        SCOPED_TRACE(#call);                                              \
        IDispatch* o = local.get();                                       \
        const CallResult l = call;                                        \
        o = remote.get();                                                 \
        const CallResult r = call;                                        \
        EXPECT_TRUE(SameCall(l, r));                                      \
    } while (0)

TEST_P(Remote, DictionaryAgreesWithInProcess) {
    Obj local = Local(L"Scripting.Dictionary");
    Obj remote = Make(L"Scripting.Dictionary");
    ASSERT_TRUE(local && remote);
    EXPECT_BOTH(Method(o, L"Add", {L"a", 1}));
    EXPECT_BOTH(Method(o, L"Add", {L"b", L"two"}));
    EXPECT_BOTH(Method(o, L"Add", {3, 2.5}));
    EXPECT_BOTH(Get(o, L"Count"));
    EXPECT_BOTH(Get(o, L"Item", {L"a"}));
    EXPECT_BOTH(Get(o, L"Item", {3}));
    EXPECT_BOTH(Method(o, L"Exists", {L"b"}));
    EXPECT_BOTH(Method(o, L"Exists", {L"zz"}));
    EXPECT_BOTH(Put(o, L"Item", {L"a", 42}));
    EXPECT_BOTH(Get(o, L"Item", {L"a"}));
    EXPECT_BOTH(Put(o, L"Key", {L"b", L"bee"}));
    EXPECT_BOTH(Method(o, L"Keys"));
    EXPECT_BOTH(Method(o, L"Items"));
    EXPECT_BOTH(Get(o, L"Item"));             // too few arguments
    EXPECT_BOTH(Put(o, L"CompareMode", {1}));  // not while it holds keys
    EXPECT_BOTH(Method(o, L"Remove", {L"zz"}));
    EXPECT_BOTH(Method(o, L"RemoveAll"));
    EXPECT_BOTH(Get(o, L"Count"));
    HRESULT l = S_OK, r = S_OK;
    IdOf(local.get(), L"NoSuchMember", &l);
    IdOf(remote.get(), L"NoSuchMember", &r);
    EXPECT_EQ(l, r);
    EXPECT_EQ(DISP_E_UNKNOWNNAME, r);
}

TEST_P(Remote, ExceptionComesWithItsExcepInfo) {
    Obj local = Local(L"Scripting.Dictionary");
    Obj remote = Make(L"Scripting.Dictionary");
    ASSERT_TRUE(local && remote);
    for (IDispatch* o : {local.get(), remote.get()}) Method(o, L"Add", {L"k", 1});
    const CallResult l = Method(local.get(), L"Add", {L"k", 2});
    const CallResult r = Method(remote.get(), L"Add", {L"k", 2});
    ASSERT_EQ(DISP_E_EXCEPTION, l.hr) << "the in-process duplicate key";
    EXPECT_TRUE(SameCall(l, r));
    EXPECT_NE(S_OK, r.scode);
}

TEST_P(Remote, ArraysKeepTheirTypeBoundsAndValues) {
    Obj local = Local(L"Scripting.Dictionary");
    Obj remote = Make(L"Scripting.Dictionary");
    ASSERT_TRUE(local && remote);
    const VARTYPE types[] = {VT_VARIANT, VT_BSTR, VT_I4, VT_R8, VT_UI1, VT_BOOL};
    const std::vector<std::vector<std::pair<LONG, ULONG>>> shapes = {
        {{0, 5}}, {{-3, 4}}, {{1, 0}}, {{1, 3}, {-2, 2}}, {{0, 2}, {7, 3}}};
    int key = 0;
    for (VARTYPE vt : types) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(::testing::Message() << "vt " << vt << ", " << shape.size()
                                              << " dims, first lower bound " << shape[0].first);
            const Var array = MakeArray(vt, shape);
            ++key;
            for (IDispatch* o : {local.get(), remote.get()})
                ASSERT_EQ(S_OK, Method(o, L"Add", {key, array}).hr);
            const CallResult l = Get(local.get(), L"Item", {key});
            const CallResult r = Get(remote.get(), L"Item", {key});
            EXPECT_TRUE(SameCall(l, r));
            EXPECT_TRUE(SameValue(array.get(), r.value.get()));
        }
    }
    // A VARIANT array holding an array and an object of the same surrogate.
    Obj inner = Make(L"Scripting.Dictionary", 0);
    Var nested = MakeArray(VT_VARIANT, {{0, 2}});
    {
        VARIANT* e = nullptr;
        SafeArrayAccessData(nested.get().parray, reinterpret_cast<void**>(&e));
        VariantClear(&e[1]);
        Var sub = MakeArray(VT_I4, {{5, 3}});
        VariantCopy(&e[1], &sub.get());
        SafeArrayUnaccessData(nested.get().parray);
    }
    ASSERT_EQ(S_OK, Method(remote.get(), L"Add", {L"nested", nested}).hr);
    const CallResult back = Get(remote.get(), L"Item", {L"nested"});
    EXPECT_TRUE(SameValue(nested.get(), back.value.get()));
}

TEST_P(Remote, ByReferenceArgumentsAreReadAndWrittenBack) {
    Obj local = Local(L"Scripting.Dictionary");
    Obj remote = Make(L"Scripting.Dictionary");
    ASSERT_TRUE(local && remote);
    for (IDispatch* o : {local.get(), remote.get()}) {
        SCOPED_TRACE(o == local.get() ? "in-process" : "remote");
        BSTR key = SysAllocString(L"ref");
        VARIANT inner;
        VariantInit(&inner);
        inner.vt = VT_I4;
        inner.lVal = 77;
        Var byKey, byValue;
        byKey.get().vt = VT_BYREF | VT_BSTR;
        byKey.get().pbstrVal = &key;
        byValue.get().vt = VT_BYREF | VT_VARIANT;
        byValue.get().pvarVal = &inner;
        EXPECT_EQ(S_OK, Method(o, L"Add", {byKey, byValue}).hr);
        const CallResult item = Get(o, L"Item", {L"ref"});
        EXPECT_EQ(S_OK, item.hr);
        EXPECT_EQ(VT_I4, item.value.get().vt);
        EXPECT_EQ(77, item.value.get().lVal);
        // Written back: still the caller's values, freshly stored.
        ASSERT_NE(nullptr, key);
        EXPECT_STREQ(L"ref", key);
        EXPECT_EQ(VT_I4, inner.vt);
        EXPECT_EQ(77, inner.lVal);
        LONG number = 5;
        Var byNumber;
        byNumber.get().vt = VT_BYREF | VT_I4;
        byNumber.get().plVal = &number;
        EXPECT_EQ(S_OK, Method(o, L"Exists", {byNumber}).hr);
        EXPECT_EQ(5, number);
        SysFreeString(key);
    }
    Obj localRe = Local(L"VBScript.RegExp");
    Obj remoteRe = Make(L"VBScript.RegExp");
    ASSERT_TRUE(localRe && remoteRe);
    for (IDispatch* o : {localRe.get(), remoteRe.get()}) Put(o, L"Pattern", {L"b+"});
    BSTR text = SysAllocString(L"abbbc");
    Var byText;
    byText.get().vt = VT_BYREF | VT_BSTR;
    byText.get().pbstrVal = &text;
    const CallResult l = Method(localRe.get(), L"Test", {byText});
    const CallResult r = Method(remoteRe.get(), L"Test", {byText});
    EXPECT_TRUE(SameCall(l, r));
    EXPECT_STREQ(L"abbbc", text);
    SysFreeString(text);
}

TEST_P(Remote, PropertiesPutAndPutRef) {
    Obj local = Local(L"VBScript.RegExp");
    Obj remote = Make(L"VBScript.RegExp", 7);
    ASSERT_TRUE(local && remote);
    Var yes;
    yes.get().vt = VT_BOOL;
    yes.get().boolVal = VARIANT_TRUE;
    EXPECT_BOTH(Put(o, L"Pattern", {L"[a-c]+"}));
    EXPECT_BOTH(Put(o, L"Global", {yes}));
    EXPECT_BOTH(Put(o, L"IgnoreCase", {yes}));
    EXPECT_BOTH(Get(o, L"Pattern"));
    EXPECT_BOTH(Get(o, L"Global"));
    EXPECT_BOTH(Method(o, L"Replace", {L"xAbCx-ab", L"#"}));

    // An object of the same surrogate as an argument: stored in a dictionary
    // of its group (by putref, as far as Wine's dictionary takes it, and by
    // Add) and read back as a proxy of its own.
    Obj localDict = Local(L"Scripting.Dictionary");
    Obj dict = Make(L"Scripting.Dictionary", 7);
    ASSERT_TRUE(dict && localDict);
    local->AddRef();
    remote->AddRef();
    EXPECT_TRUE(SameCall(Put(localDict.get(), L"Item", {L"x", Var::Dispatch(local.get())},
                             DISPATCH_PROPERTYPUTREF),
                         Put(dict.get(), L"Item", {L"x", Var::Dispatch(remote.get())},
                             DISPATCH_PROPERTYPUTREF)));
    remote->AddRef();
    EXPECT_EQ(S_OK, Method(dict.get(), L"Add", {L"re", Var::Dispatch(remote.get())}).hr);
    Obj back(ObjectOf(Get(dict.get(), L"Item", {L"re"})));
    ASSERT_NE(nullptr, back.get());
    const CallResult pattern = Get(back.get(), L"Pattern");
    EXPECT_EQ(S_OK, pattern.hr);
    EXPECT_TRUE(SameValue(Var(L"[a-c]+").get(), pattern.value.get()));
}

TEST_P(Remote, ObjectsOfTheHostOrOtherSurrogatesAreRefused) {
    Obj remote = Make(L"Scripting.Dictionary");
    Obj other = Make(L"Scripting.Dictionary");
    Obj hostObject = Local(L"Scripting.Dictionary");
    ASSERT_TRUE(remote && other && hostObject);
    for (IDispatch* arg : {hostObject.get(), other.get()}) {
        arg->AddRef();
        const CallResult r = Method(remote.get(), L"Add", {L"k", Var::Dispatch(arg)});
        EXPECT_EQ(DISP_E_TYPEMISMATCH, r.hr);
        EXPECT_EQ(0u, r.argError);  // rgvarg[0]: the value
    }
    EXPECT_EQ(0, Get(remote.get(), L"Count").value.get().lVal);
}

TEST_P(Remote, NestedObjectsChain) {
    Obj local = Local(L"VBScript.RegExp");
    Obj remote = Make(L"VBScript.RegExp");
    ASSERT_TRUE(local && remote);
    Var yes;
    yes.get().vt = VT_BOOL;
    yes.get().boolVal = VARIANT_TRUE;
    Obj matches[2];
    Obj first[2];
    Obj subs[2];
    IDispatch* roots[2] = {local.get(), remote.get()};
    for (int i = 0; i < 2; ++i) {
        Put(roots[i], L"Pattern", {L"(\\w+)@(\\w+)\\.com"});
        Put(roots[i], L"Global", {yes});
        matches[i].reset(ObjectOf(Method(roots[i], L"Execute", {L"mail joe@example.com, ann@test.com"})));
        ASSERT_TRUE(matches[i]);
        first[i].reset(ObjectOf(Get(matches[i].get(), L"Item", {1})));
        ASSERT_TRUE(first[i]);
        subs[i].reset(ObjectOf(Get(first[i].get(), L"SubMatches")));
        ASSERT_TRUE(subs[i]);
    }
    EXPECT_TRUE(SameCall(Get(matches[0].get(), L"Count"), Get(matches[1].get(), L"Count")));
    for (const wchar_t* name : {L"Value", L"FirstIndex", L"Length"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
        EXPECT_TRUE(SameCall(Get(first[0].get(), name), Get(first[1].get(), name)));
    }
    EXPECT_TRUE(SameCall(Get(subs[0].get(), L"Item", {0}), Get(subs[1].get(), L"Item", {0})));
    EXPECT_TRUE(SameCall(Get(subs[0].get(), L"Item", {1}), Get(subs[1].get(), L"Item", {1})));
    EXPECT_TRUE(SameCall(Get(subs[0].get(), L"Count"), Get(subs[1].get(), L"Count")));
    EXPECT_TRUE(SameValue(Var(L"test").get(), Get(subs[1].get(), L"Item", {1}).value.get()));
}

// All values of an enumeration: Next one by one, then in threes after a
// Reset, a Skip, and a Clone.
std::vector<Var> Walk(IDispatch* collection, const wchar_t* member) {
    std::vector<Var> seen;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Var result;
    HRESULT hr = collection->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT,
                                    DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &result,
                                    nullptr, nullptr);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr) || (result.get().vt != VT_UNKNOWN && result.get().vt != VT_DISPATCH))
        return seen;
    IEnumVARIANT* e = nullptr;
    EXPECT_EQ(S_OK, result.get().punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)));
    if (e == nullptr) return seen;
    auto record = [&](VARIANT& v) {
        if (v.vt == VT_DISPATCH && member != nullptr) {
            seen.push_back(Get(v.pdispVal, member).value);
        } else {
            seen.push_back(Var(v));
        }
        VariantClear(&v);
    };
    VARIANT v;
    VariantInit(&v);
    while (e->Next(1, &v, nullptr) == S_OK) record(v);
    EXPECT_EQ(S_OK, e->Reset());
    seen.push_back(Var(int32_t(e->Skip(1))));
    VARIANT three[3];
    for (VARIANT& x : three) VariantInit(&x);
    ULONG fetched = 0;
    hr = e->Next(3, three, &fetched);
    EXPECT_EQ(fetched == 3 ? S_OK : S_FALSE, hr);
    for (ULONG i = 0; i < fetched; ++i) record(three[i]);
    IEnumVARIANT* clone = nullptr;
    if (SUCCEEDED(e->Clone(&clone)) && clone != nullptr) {
        while (clone->Next(1, &v, nullptr) == S_OK) record(v);
        clone->Release();
    }
    e->Release();
    return seen;
}

TEST_P(Remote, EnumerationWalksAsInProcess) {
    Obj local = Local(L"Scripting.Dictionary");
    Obj remote = Make(L"Scripting.Dictionary");
    Obj localRe = Local(L"VBScript.RegExp");
    Obj remoteRe = Make(L"VBScript.RegExp");
    ASSERT_TRUE(local && remote && localRe && remoteRe);
    Var yes;
    yes.get().vt = VT_BOOL;
    yes.get().boolVal = VARIANT_TRUE;
    for (IDispatch* o : {local.get(), remote.get()})
        for (int i = 0; i < 6; ++i) {
            const std::wstring key = L"key" + std::to_wstring(i);
            Method(o, L"Add", {key.c_str(), i});
        }
    std::vector<Var> l = Walk(local.get(), nullptr);
    std::vector<Var> r = Walk(remote.get(), nullptr);
    ASSERT_EQ(l.size(), r.size());
    for (size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(SameValue(l[i].get(), r[i].get())) << i;

    Obj matches[2];
    IDispatch* res[2] = {localRe.get(), remoteRe.get()};
    for (int i = 0; i < 2; ++i) {
        Put(res[i], L"Pattern", {L"\\d+"});
        Put(res[i], L"Global", {yes});
        matches[i].reset(ObjectOf(Method(res[i], L"Execute", {L"1 22 333 4444 55555"})));
        ASSERT_TRUE(matches[i]);
    }
    l = Walk(matches[0].get(), L"Value");
    r = Walk(matches[1].get(), L"Value");
    ASSERT_EQ(l.size(), r.size());
    EXPECT_LE(5u, r.size());
    for (size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(SameValue(l[i].get(), r[i].get())) << i;
}

TEST_P(Remote, FileSystemObjectAgreesWithInProcess) {
    Obj local = Local(L"Scripting.FileSystemObject");
    Obj remote = Make(L"Scripting.FileSystemObject");
    ASSERT_TRUE(local && remote);
    EXPECT_BOTH(Method(o, L"BuildPath", {L"C:\\some", L"file.txt"}));
    EXPECT_BOTH(Method(o, L"GetExtensionName", {L"archive.tar.gz"}));
    EXPECT_BOTH(Method(o, L"GetBaseName", {L"C:\\x\\report.doc"}));
    EXPECT_BOTH(Method(o, L"FolderExists", {L"C:\\windows"}));
    EXPECT_BOTH(Method(o, L"FileExists", {L"C:\\no\\such\\file"}));
    EXPECT_BOTH(Method(o, L"GetFile", {L"C:\\no\\such\\file"}));  // an exception
    Obj folders[2] = {Obj(ObjectOf(Method(local.get(), L"GetSpecialFolder", {2}))),
                      Obj(ObjectOf(Method(remote.get(), L"GetSpecialFolder", {2})))};
    ASSERT_TRUE(folders[0] && folders[1]);
    EXPECT_TRUE(SameCall(Get(folders[0].get(), L"Path"), Get(folders[1].get(), L"Path")));
}

TEST_P(Remote, SurrogateEndsWithTheLastOfManyProxies) {
    const std::set<DWORD> before = PidSet();
    std::vector<Obj> objects;
    objects.push_back(Make(L"Scripting.Dictionary", 5));
    objects.push_back(Make(L"VBScript.RegExp", 5));
    objects.push_back(Make(L"Scripting.FileSystemObject", 5));
    for (const Obj& o : objects) ASSERT_TRUE(o);
    Put(objects[1].get(), L"Pattern", {L"a"});
    objects.push_back(Obj(ObjectOf(Method(objects[1].get(), L"Execute", {L"banana"}))));
    objects.push_back(Obj(ObjectOf(Get(objects.back().get(), L"Item", {0}))));
    objects.push_back(Obj(ObjectOf(Method(objects[2].get(), L"GetSpecialFolder", {2}))));
    for (const Obj& o : objects) ASSERT_TRUE(o);
    const DWORD pid = NewSurrogate(before);
    ASSERT_NE(0u, pid) << "one surrogate for the group";
    std::mt19937 shuffle(12345);
    std::shuffle(objects.begin(), objects.end(), shuffle);
    while (objects.size() > 1) {
        objects.pop_back();
        EXPECT_FALSE(ProcessEnded(pid));
    }
    EXPECT_EQ(S_OK, Get(objects.back().get(), L"Path").hr == S_OK ||
                            Get(objects.back().get(), L"Count").hr == S_OK ||
                            Get(objects.back().get(), L"Pattern").hr == S_OK ||
                            Get(objects.back().get(), L"Value").hr == S_OK
                        ? S_OK
                        : E_FAIL)
        << "the survivor still works";
    objects.clear();
    EXPECT_TRUE(WL_POLL_UNTIL(ProcessEnded(pid), 30000));
}

TEST_P(Remote, KilledSurrogateFailsLaterCallsAtOnce) {
    std::set<DWORD> before = PidSet();
    Obj dict = Make(L"Scripting.Dictionary", 0, 600000);
    ASSERT_TRUE(dict);
    const DWORD pid = NewSurrogate(before);
    ASSERT_NE(0u, pid);
    {
        // Another object of group 0 has a surrogate of its own, which ends
        // some time after its Release returns: waited for, so that it is
        // never taken for the one to kill; its end leaves the first alone.
        before = PidSet();
        Obj fso = Make(L"Scripting.FileSystemObject", 0, 600000);
        ASSERT_TRUE(fso);
        const DWORD other = NewSurrogate(before);
        ASSERT_NE(0u, other);
        fso.reset();
        ASSERT_TRUE(WL_POLL_UNTIL(ProcessEnded(other), 30000));
    }
    ASSERT_EQ(S_OK, Method(dict.get(), L"Add", {L"k", 1}).hr);
    EXPECT_FALSE(ProcessEnded(pid));
    ASSERT_TRUE(KillProcess(pid));
    // The call finds the surrogate gone long before its 600 s time-out.
    EXPECT_EQ(RPC_E_DISCONNECTED, Get(dict.get(), L"Count").hr);
    EXPECT_EQ(RPC_E_DISCONNECTED, Method(dict.get(), L"Exists", {L"k"}).hr);
    HRESULT hr = E_FAIL;
    IdOf(dict.get(), L"Add", &hr);
    EXPECT_EQ(S_OK, hr) << "a name looked up before is answered from the cache";
    IdOf(dict.get(), L"Keys", &hr);
    EXPECT_EQ(RPC_E_DISCONNECTED, hr);
    dict.reset();  // Release of a lost proxy is safe
    Obj fresh = Make(L"Scripting.Dictionary");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(S_OK, Method(fresh.get(), L"Add", {L"k", 1}).hr);
}

TEST_P(Remote, KilledDuringCallsEndsEveryCaller) {
    const std::set<DWORD> before = PidSet();
    Obj dict = Make(L"Scripting.Dictionary", 9, 600000);
    ASSERT_TRUE(dict);
    const DWORD pid = NewSurrogate(before);
    ASSERT_NE(0u, pid);
    // Two threads without COM, calling the proxy made on this thread.
    std::atomic<int> calls{0};
    std::atomic<HRESULT> last[2] = {{S_OK}, {S_OK}};
    IDispatch* shared = dict.get();
    std::thread callers[2];
    for (int t = 0; t < 2; ++t) {
        callers[t] = std::thread([&, t] {
            for (int i = 0;; ++i) {
                const std::wstring key = std::to_wstring(t) + L":" + std::to_wstring(i);
                const HRESULT hr = Method(shared, L"Add", {key.c_str(), i}).hr;
                if (FAILED(hr)) {
                    last[t] = hr;
                    return;
                }
                ++calls;
            }
        });
    }
    EXPECT_TRUE(WL_POLL_UNTIL(calls.load() >= 100, 60000));
    EXPECT_TRUE(KillProcess(pid));
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(RPC_E_DISCONNECTED, last[0].load());
    EXPECT_EQ(RPC_E_DISCONNECTED, last[1].load());
}

TEST_P(Remote, AnyThreadAnyApartment) {
    Obj made;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        made = Make(L"Scripting.Dictionary");
        if (made) Method(made.get(), L"Add", {L"mta", 1});
        CoUninitialize();
    }).join();
    ASSERT_TRUE(made);
    std::thread([&] {  // no COM at all
        EXPECT_EQ(S_OK, Method(made.get(), L"Add", {L"none", 2}).hr);
    }).join();
    EXPECT_EQ(2, Get(made.get(), L"Count").value.get().lVal);
}

INSTANTIATE_TEST_SUITE_P(Builds, Remote, ::testing::Values(WorkerBuild::Same, WorkerBuild::Peer),
                         [](const ::testing::TestParamInfo<WorkerBuild>& info) {
                             return std::string(BuildName(info.param));
                         });

TEST(RemoteOptions, RefusedArguments) {
    IDispatch* out = reinterpret_cast<IDispatch*>(1);
    WlRemoteOptions options = {sizeof options, 0, 0, 0};
    EXPECT_EQ(E_POINTER, WlCreateRemoteObject(L"Scripting.Dictionary", nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, WlCreateRemoteObject(nullptr, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_INVALIDARG, WlCreateRemoteObject(L"", nullptr, &out));
    EXPECT_EQ(E_INVALIDARG, WlCreateRemoteObject(std::wstring(256, L'x').c_str(), nullptr, &out));
    options.size = 12;
    EXPECT_EQ(E_INVALIDARG, WlCreateRemoteObject(L"Scripting.Dictionary", &options, &out));
    options.size = sizeof options;
    options.bits = 48;
    EXPECT_EQ(E_INVALIDARG, WlCreateRemoteObject(L"Scripting.Dictionary", &options, &out));
    EXPECT_EQ(E_INVALIDARG, WlSetRemoteChannel(64));
}

TEST(RemoteOptions, UnknownClassGivesTheSurrogatesResult) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CLSID clsid;
    const HRESULT local = CLSIDFromProgID(L"No.Such.Object", &clsid);
    IDispatch* out = nullptr;
    EXPECT_EQ(local, WlCreateRemoteObject(L"No.Such.Object", nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              WlCreateRemoteObject(L"{01234567-89ab-cdef-0123-456789abcdef}", nullptr, &out));
    CoUninitialize();
}

// The remote channel's slot: a host that wants 63 for itself moves it.
TEST(RemoteChannel, MovesToAnotherSlot) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        IDispatch* raw = nullptr;
        ASSERT_EQ(S_OK, WlCreateRemoteObject(L"Scripting.Dictionary", nullptr, &raw));
        Obj dict(raw);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), WlSetRemoteChannel(40));
    }
    // The connection goes on the remote thread, soon after the last Release.
    EXPECT_TRUE(WL_POLL_UNTIL(WlSetRemoteChannel(40) == S_OK, 30000));
    ASSERT_TRUE(CreateClientChannel("mine", 63)) << GetLastError();
    ASSERT_TRUE(CreateClientChannel("mine", 41));
    {
        IDispatch* raw = nullptr;
        ASSERT_EQ(S_OK, WlCreateRemoteObject(L"Scripting.Dictionary", nullptr, &raw));
        Obj dict(raw);
        EXPECT_EQ(S_OK, Method(dict.get(), L"Add", {L"k", 1}).hr);
    }
    EXPECT_TRUE(WL_POLL_UNTIL(WlSetRemoteChannel(41) == S_OK, 30000));
    IDispatch* raw = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
              WlCreateRemoteObject(L"Scripting.Dictionary", nullptr, &raw));
    EXPECT_EQ(nullptr, raw);
    EXPECT_TRUE(WL_POLL_UNTIL(WlSetRemoteChannel(62) == S_OK, 30000));
    DestroyClientChannel(63);
    DestroyClientChannel(41);
    CoUninitialize();
}

}  // namespace
}  // namespace wltest
