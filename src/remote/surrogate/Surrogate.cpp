// wl_surrogate.exe: holds automation objects for a host that drives them
// through workerlink's remote proxies. Launched by the host's remote layer
// with app="wlremote:<channel id>"; COM is an STA on the window thread,
// where every object is created (CLSCTX_INPROC_SERVER) and called. It ends
// when its host ends the session (no objects left) or goes away.
#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <cwctype>

#include "SurrogateSession.h"
#include "workerlink.h"

namespace {

// The channel id from the app= value, or -1.
int ChannelFromCommandLine(const wchar_t* line) {
    const wchar_t* app = std::wcsstr(line, L"app=");
    if (app == nullptr) return -1;
    app += 4;
    if (*app == L'"') ++app;
    const wchar_t prefix[] = L"wlremote:";
    const size_t length = sizeof prefix / sizeof prefix[0] - 1;
    if (std::wcsncmp(app, prefix, length) != 0) return -1;
    int id = 0, digits = 0;
    for (const wchar_t* p = app + length; std::iswdigit(*p) && digits < 3; ++p, ++digits)
        id = id * 10 + (*p - L'0');
    return digits == 0 || id > 63 ? -1 : id;
}

// The host process, from the decimal process id that ends its IPC name
// (destipc="<name>_<pid>"): a surrogate ends with its host even when no
// disconnect reaches it (a host that ends before it ever answered).
HANDLE OpenHost(const wchar_t* line) {
    const wchar_t* dest = std::wcsstr(line, L"destipc=\"");
    if (dest == nullptr) return nullptr;
    dest += 9;
    const wchar_t* end = std::wcschr(dest, L'"');
    if (end == nullptr) return nullptr;
    const wchar_t* p = end;
    while (p > dest && std::iswdigit(p[-1])) --p;
    if (p == end || p == dest || p[-1] != L'_') return nullptr;
    const DWORD pid = DWORD(std::wcstoul(p, nullptr, 10));
    return OpenProcess(SYNCHRONIZE, FALSE, pid);
}

ServerSessionCallbacks* WL_CALL NewSession(ServerStubFuncs* funcs) {
    return (new wl::remote::SurrogateSession(funcs))->Callbacks();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int channel = ChannelFromCommandLine(GetCommandLineW());
    if (channel < 0) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    int status = 0;
    if (CreateServerChannel("wlsurrogate", unsigned(channel), NewSession)) {
        InitServerByCommandLine(unsigned(channel), GetCommandLineW());
        HANDLE host = OpenHost(GetCommandLineW());
        const DWORD count = host != nullptr ? 1 : 0;
        for (bool running = true; running;) {
            const DWORD woke = MsgWaitForMultipleObjects(count, &host, FALSE, INFINITE, QS_ALLINPUT);
            if (count == 1 && woke == WAIT_OBJECT_0) break;  // the host has ended
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    running = false;
                    break;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (host != nullptr) CloseHandle(host);
        DestroyServerChannel(unsigned(channel));  // ends what sessions are left
    } else {
        status = 4;
    }
    CoUninitialize();
    return status;
}
