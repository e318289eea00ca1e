// Remote objects against the bare transport, in one run: an Invoke of a
// small property get (Scripting.Dictionary's Count) through a proxy, beside a
// SendSync of the same request bytes to a worker that answers with as many
// bytes as the surrogate does; both from this thread, same width and mixed.
// Also: a GetIDsOfNames after the first, which the proxy answers from its
// cache.
//
//   bench_remote [--calls=N] [--smoke] [--peer-worker=<path to the peer's bench_remote_echo.exe>]
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <workerlink.h>

namespace {

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(frequency.QuadPart);
}

struct Figures {
    double p50Us = 0;
    double callsPerSecond = 0;
    bool ok = false;
};

// Samples of single calls, gathered in rounds that alternate with the other
// path's, so that a machine whose load changes meanwhile weighs on both.
struct Samples {
    std::vector<double> times;
    double total = 0;
    bool ok = true;
    template <class F>
    void Round(int calls, F call) {
        const double start = Now();
        for (int i = 0; i < calls && ok; ++i) {
            const double t0 = Now();
            ok = call();
            times.push_back(Now() - t0);
        }
        total += Now() - start;
    }
    Figures Result() {
        Figures f;
        if (!ok || times.empty()) return f;
        std::sort(times.begin(), times.end());
        f.p50Us = times[times.size() / 2] * 1e6;
        f.callsPerSecond = total > 0 ? times.size() / total : 0;
        f.ok = true;
        return f;
    }
};

// The request of a proxy's Invoke of a property get without arguments
// (docs/protocol.md, "Remote objects"), written byte for byte.
class InvokeLikeMessage : public IPCMessage {
public:
    bool Write(void* s) override {
        WriteSerialize(s, 6005u);                      // kInvokeID
        WriteSerialize(s, 1u);                         // handle
        WriteSerialize(s, 1);                          // dispid
        WriteSerialize(s, 0x400u);                     // lcid
        WriteSerialize(s, static_cast<unsigned short>(DISPATCH_PROPERTYGET));
        WriteSerialize(s, 0u);                         // arguments
        WriteSerialize(s, 0u);                         // named
        return WriteSerialize(s, static_cast<unsigned char>(1));  // a result wanted
    }
};

void Pump(DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    MSG msg;
    while (int(end - GetTickCount()) > 0) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

struct Pair {
    Figures proxy, bare;
    double cachedLookupNs = 0;
};

Pair Measure(uint32_t bits, const std::wstring& worker, uint32_t group, int calls) {
    Pair result;
    static ClientStubCallbacks callbacks = {};
    ClientStubFuncs* stub =
        CreateClientStub(0, &callbacks, group, nullptr, worker.c_str(), L"bench");
    WlRemoteOptions options = {sizeof options, bits, 0, 10000};
    IDispatch* dict = nullptr;
    if (stub == nullptr || FAILED(WlCreateRemoteObject(L"Scripting.Dictionary", &options, &dict))) {
        if (stub != nullptr) DestroyClientStub(stub);
        return result;
    }
    InvokeLikeMessage request;
    void* reply = CreateSerialize();
    // SendSync works once the session is up.
    for (int i = 0; i < 3000; ++i) {
        Pump(10);
        if (workerlink::SendSync(stub, request, 1000, reply)) break;
    }
    auto bare = [&] {
        DestroySerialize(reply);
        reply = CreateSerialize();
        return workerlink::SendSync(stub, request, 10000, reply);
    };
    DISPID count = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"Count");
    dict->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &count);
    const int lookups = 10000;
    const double t0 = Now();
    for (int i = 0; i < lookups; ++i) dict->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &count);
    result.cachedLookupNs = (Now() - t0) / lookups * 1e9;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    auto proxy = [&] {
        VARIANT value;
        VariantInit(&value);
        const HRESULT hr =
            dict->Invoke(count, IID_NULL, 0x400, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        return hr == S_OK && value.vt == VT_I4;
    };
    Samples warm;
    warm.Round(calls / 10 + 1, proxy);
    warm.Round(calls / 10 + 1, bare);
    Samples p, b;
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r) {
        p.Round(calls / rounds, proxy);
        b.Round(calls / rounds, bare);
    }
    result.proxy = p.Result();
    result.bare = b.Result();
    DestroySerialize(reply);
    dict->Release();
    DestroyClientStubAndWait(stub, 5000);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 20000;
    std::wstring peerWorker;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) calls = 50;
        if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::max(10, std::atoi(argv[i] + 8));
        if (std::strncmp(argv[i], "--peer-worker=", 14) == 0) {
            const std::string p(argv[i] + 14);
            peerWorker.assign(p.begin(), p.end());
        }
    }
    const uint32_t own = uint32_t(sizeof(void*) * 8);
    const uint32_t other = 96 - own;
    if (!CreateClientChannel("benchremote", 0)) return 2;

    int status = 0;
    std::printf("remote objects, %d calls each (one run; p50 of single calls)\n", calls);
    std::printf("%-26s %12s %12s %14s %12s %10s\n", "pair", "proxy p50us", "bare p50us",
                "proxy calls/s", "bare calls/s", "ratio");
    struct Row {
        const char* label;
        uint32_t bits;
        std::wstring worker;
    };
    char same[32], mixed[32];
    std::snprintf(same, sizeof same, "%u -> %u", own, own);
    std::snprintf(mixed, sizeof mixed, "%u -> %u", own, other);
    std::vector<Row> rows = {{same, own, L"bench_remote_echo.exe"}};
    if (!peerWorker.empty()) rows.push_back({mixed, other, peerWorker});
    double lookupNs = 0;
    uint32_t group = 1;
    for (const Row& row : rows) {
        const Pair r = Measure(row.bits, row.worker, group++, calls);
        if (!r.proxy.ok || !r.bare.ok) {
            std::printf("%-26s failed (proxy %d, bare %d)\n", row.label, r.proxy.ok, r.bare.ok);
            status = 1;
            continue;
        }
        lookupNs = r.cachedLookupNs;
        std::printf("%-26s %12.2f %12.2f %14.0f %12.0f %10.2f\n", row.label, r.proxy.p50Us,
                    r.bare.p50Us, r.proxy.callsPerSecond, r.bare.callsPerSecond,
                    r.proxy.p50Us / r.bare.p50Us);
    }
    std::printf("GetIDsOfNames after the first: %.0f ns a lookup (no round trip)\n", lookupNs);
    DestroyClientChannel(0);
    return status;
}
