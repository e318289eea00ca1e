// A surrogate that answers the remote layer's requests with what an honest
// one never sends; the object's name picks how ("Hostile.<Mode>"). Built as
// wl_surrogate.exe into a folder of its own, beside a copy of the DLLs and
// remote_hostile_tests.exe, so that the host's library finds it as it finds
// the real one. Public surface only.
#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include "remote/BodyMessage.h"
#include "remote/RemoteWire.h"
#include "workerlink.h"

using namespace wl::remote;

namespace {

struct Session {
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};
    std::wstring mode;
};

void Put32(void* s, unsigned int v) { WriteSerialize(s, v); }
void Put16(void* s, unsigned short v) { WriteSerialize(s, v); }
void Put8(void* s, unsigned char v) { WriteSerialize(s, v); }

// hr, argErr and an empty EXCEPINFO: the fixed start of an Invoke answer.
void InvokeHead(void* s, HRESULT hr) {
    WriteSerialize(s, static_cast<int>(hr));
    Put32(s, 0);
    Put16(s, 0);
    Put8(s, 0);
    Put8(s, 0);
    Put8(s, 0);
    Put32(s, 0);
    WriteSerialize(s, 0);
}

void Spam(Session* session) {
    for (unsigned int i = 0; i < 40; ++i) {
        auto m = MakeMessage([i](void* s) {
            Put32(s, i % 2 ? kReadyID : 6000 + (i * 7) % 20);
            for (unsigned int k = 0; k < i; ++k) Put32(s, 0xFFFFFFFFu - k);
        });
        workerlink::Send(session->funcs, m);
    }
}

// The answer to a synchronous request in this session's mode; false: none.
bool Answer(Session* session, uint32_t id, void* s) {
    const std::wstring& mode = session->mode;
    if (mode == L"Hostile.Hang") return false;
    if (mode == L"Hostile.Exit") ExitProcess(7);
    if (mode == L"Hostile.Short") {
        WriteSerialize(s, 0);
        return true;
    }
    if (id != kInvokeID && mode != L"Hostile.Spam" && mode != L"Hostile.Handles") {
        WriteSerialize(s, 0);
        return true;
    }
    if (id == kGetIDsOfNamesID) {
        WriteSerialize(s, 0);
        for (int i = 0; i < 64; ++i) WriteSerialize(s, 1);
        return true;
    }
    if (mode == L"Hostile.Spam") {
        Spam(session);
        InvokeHead(s, S_OK);
        Put16(s, VT_I4);
        Put32(s, 1234);
        Put32(s, 0);
        return true;
    }
    if (mode == L"Hostile.Handles") {
        // Objects the host never saw, one of them claiming every flag.
        InvokeHead(s, S_OK);
        Put16(s, VT_ARRAY | VT_UNKNOWN);
        Put32(s, 1);
        WriteSerialize(s, 0);
        Put32(s, 3);
        for (unsigned int h : {0xDEADu, 0x7FFFFFFFu, 1u}) {
            Put32(s, h);
            Put32(s, kHasDispatch | kHasEnum);
        }
        Put32(s, 0);
        return true;
    }
    InvokeHead(s, S_OK);
    if (mode == L"Hostile.BadType") {
        Put16(s, 0x7FFF);
    } else if (mode == L"Hostile.ByRefResult") {
        Put16(s, VT_BYREF | VT_I4);
        Put32(s, 1);
    } else if (mode == L"Hostile.HugeArray") {
        Put16(s, VT_ARRAY | VT_VARIANT);
        Put32(s, 2);
        for (int d = 0; d < 2; ++d) {
            WriteSerialize(s, 0);
            Put32(s, 0x10000);
        }
    } else if (mode == L"Hostile.BigArray") {
        // Within the limits, then cut short: allocated, then freed.
        Put16(s, VT_ARRAY | VT_BSTR);
        Put32(s, 1);
        WriteSerialize(s, 0);
        Put32(s, 4000000);
        Put8(s, 1);
        Put32(s, 3);
    } else if (mode == L"Hostile.Bounds") {
        Put16(s, VT_ARRAY | VT_I4);
        Put32(s, 1);
        WriteSerialize(s, 0x7FFFFFF0);
        Put32(s, 0x100);
    } else if (mode == L"Hostile.Dims") {
        Put16(s, VT_ARRAY | VT_UI1);
        Put32(s, 200);
    } else if (mode == L"Hostile.Deep") {
        for (int i = 0; i < 64; ++i) {
            Put16(s, VT_ARRAY | VT_VARIANT);
            Put32(s, 1);
            WriteSerialize(s, 0);
            Put32(s, 1);
        }
        Put16(s, VT_I4);
        Put32(s, 1);
    } else if (mode == L"Hostile.BadFlags") {
        Put16(s, VT_DISPATCH);
        Put32(s, 5);
        Put32(s, 0xFF);
    } else if (mode == L"Hostile.UndispatchedObject") {
        Put16(s, VT_DISPATCH);
        Put32(s, 5);
        Put32(s, kHasEnum);
    } else if (mode == L"Hostile.LongString") {
        Put16(s, VT_BSTR);
        Put8(s, 1);
        Put32(s, 0x7FFFFFFF);
        Put32(s, 0x00410041);
    } else if (mode == L"Hostile.BadDecimal") {
        Put16(s, VT_DECIMAL);
        Put8(s, 200);
        Put8(s, 0);
        Put32(s, 0);
        WriteSerialize(s, static_cast<unsigned __int64>(1));
    } else {
        Put16(s, VT_I4);
        Put32(s, 1);
    }
    if (mode == L"Hostile.OutIndex") {
        Put32(s, 1);
        Put32(s, 9);  // past the arguments
        Put16(s, VT_I4);
        Put32(s, 1);
    } else if (mode == L"Hostile.OutTwice") {
        Put32(s, 2);
        for (int i = 0; i < 2; ++i) {
            Put32(s, 0);
            Put16(s, VT_I4);
            Put32(s, 1);
        }
    } else if (mode == L"Hostile.OutType") {
        Put32(s, 1);
        Put32(s, 0);
        Put16(s, VT_BSTR);  // the argument is VT_BYREF | VT_I4
        Put8(s, 1);
        WriteSerialize(s, std::wstring(L"not a number"));
    } else if (mode == L"Hostile.OutCount") {
        Put32(s, 0xFFFFFFFFu);
    } else {
        Put32(s, 0);
    }
    return true;
}

void WL_CALL Release(void* context) {
    delete static_cast<Session*>(context);
    PostQuitMessage(0);
}

bool WL_CALL OnMessage(void* context, uint32_t id, void* stream) {
    Session* session = static_cast<Session*>(context);
    if (id == kHelloID) {
        auto ready = MakeMessage([](void* s) { Put32(s, kReadyID); });
        workerlink::Send(session->funcs, ready);
        return true;
    }
    if (id == kReleaseID) return true;
    void* answer = CreateSerialize();
    bool respond = true;
    if (id == kCreateID) {
        std::wstring name;
        Get(stream, name);
        session->mode = name;
        WriteSerialize(answer, 0);
        if (name == L"Hostile.NoObject") {
            Put32(answer, 0);
            Put32(answer, 0);
        } else {
            Put32(answer, 1);
            Put32(answer, kHasDispatch | kHasEnum);
        }
    } else {
        respond = Answer(session, id, answer);
    }
    if (respond) {
        workerlink::Respond(session->funcs, answer);
        if (session->mode == L"Hostile.Spam") workerlink::Respond(session->funcs, answer);
    }
    DestroySerialize(answer);
    return true;
}

ServerSessionCallbacks* WL_CALL NewSession(ServerStubFuncs* funcs) {
    Session* session = new Session;
    session->funcs = funcs;
    session->callbacks.Release = Release;
    session->callbacks.OnSessionMessage = OnMessage;
    session->callbacks.context = session;
    return &session->callbacks;
}

int Channel(const wchar_t* line) {
    const wchar_t* app = std::wcsstr(line, L"app=\"wlremote:");
    if (app == nullptr) return -1;
    return int(std::wcstol(app + 14, nullptr, 10));
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int channel = Channel(GetCommandLineW());
    if (channel < 0 || channel > 63) return 2;
    if (!CreateServerChannel("wlhostile", unsigned(channel), NewSession)) return 3;
    InitServerByCommandLine(unsigned(channel), GetCommandLineW());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyServerChannel(unsigned(channel));
    return 0;
}
