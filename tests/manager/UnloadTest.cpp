// The library's unload runs under the loader lock with channels still alive:
// it must finish (never wait without a time-out there), destroy the channels
// in slot order, and leave the process able to load the library again.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "TestChannel.h"
#include "support/ChildProcess.h"
#include "workerlink/stubs.h"

using wltest::ChildArg;
using wltest::PumpFor;

namespace {

using ProbeCreate = int(__cdecl*)(unsigned, const char*, void(__cdecl*)(unsigned));
using ProbeTimer = bool(__cdecl*)(unsigned);
using CreateClientChannelFn = bool(__cdecl*)(const char*, unsigned);
using CreateServerChannelFn = bool(__cdecl*)(const char*, unsigned, void*);
using CreateClientStubFn = ClientStubFuncs*(__cdecl*)(unsigned, ClientStubCallbacks*, uint32_t,
                                                       const wchar_t*, const wchar_t*,
                                                       const wchar_t*);

template <typename F>
F Proc(HMODULE dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

constexpr int kLive = 3;  // window and listener

// Destruction order, also written to the file named by --log= (the only
// record that survives a destruction at process exit).
std::vector<unsigned> destroyedOrder;
HANDLE logFile = INVALID_HANDLE_VALUE;

void __cdecl OnDestroyed(unsigned id) {
    destroyedOrder.push_back(id);
    if (logFile != INVALID_HANDLE_VALUE) {
        const char digit[2] = {static_cast<char>('0' + id % 10), ' '};
        DWORD written = 0;
        WriteFile(logFile, digit, 2, &written, nullptr);
    }
}

HMODULE LoadProbe() {
    return LoadLibraryW((wltest::SelfDir() + L"UnloadProbe.dll").c_str());
}

// Both channels with their windows and running listeners, and a timer of
// each reaches it.
bool CreateProbeChannels(HMODULE dll) {
    ProbeCreate create = Proc<ProbeCreate>(dll, "ProbeCreateChannel");
    ProbeTimer timer = Proc<ProbeTimer>(dll, "ProbeTimerFires");
    return create != nullptr && timer != nullptr && create(7, "ul", &OnDestroyed) == kLive &&
           create(3, "ul", &OnDestroyed) == kLive && timer(3) && timer(7);
}

DWORD ImageSize(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const char*>(module) + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
}

// Load, start two channels, unload; several times, so that each load finds a
// process in which the earlier ones left nothing behind (a listener that did
// not end cleanly broke a later load only after a few rounds). The first
// image's range is kept reserved, so the later loads land elsewhere and
// anything that still points into the first (a window class's procedure)
// faults.
WL_CHILD_MAIN(unload_probe) {
    for (int round = 0; round < 8; ++round) {
        HMODULE dll = LoadProbe();
        if (dll == nullptr) return 2;
        if (!CreateProbeChannels(dll)) return 3;
        PumpFor(200);  // the listeners are inside their waits
        destroyedOrder.clear();
        const DWORD size = ImageSize(dll);
        const DWORD start = GetTickCount();
        if (!FreeLibrary(dll)) return 4;
        const DWORD elapsed = GetTickCount() - start;
        fprintf(stderr, "unload with two live channels: %lu ms\n", elapsed);
        if (destroyedOrder != std::vector<unsigned>{3, 7}) return 5;
        if (round == 0 && VirtualAlloc(dll, size, MEM_RESERVE, PAGE_NOACCESS) == nullptr) return 6;
    }
    return 0;
}

WL_CHILD_MAIN(exit_with_channels) {
    logFile = CreateFileW(wltest::Widen(ChildArg(argc, argv, L"--log=")).c_str(), GENERIC_WRITE,
                          0, nullptr, CREATE_ALWAYS, 0, nullptr);
    HMODULE dll = LoadProbe();
    if (dll == nullptr || !CreateProbeChannels(dll)) return 2;
    PumpFor(200);
    return 0;  // the process ends with both channels alive
}

std::string TempLogPath() {
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "wl_unload_" + std::to_string(GetCurrentProcessId()) + ".log";
}

std::string ReadAll(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[256] = {};
    DWORD read = 0;
    ReadFile(f, buf, sizeof buf - 1, &read, nullptr);
    CloseHandle(f);
    return std::string(buf, read);
}

TEST(Unload, FreeLibraryWithLiveChannelsFinishesAndReloads) {
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("unload_probe"));
    EXPECT_EQ(0, child.Wait(30000));
}

TEST(Unload, ProcessExitWithLiveChannelsFinishes) {
    const std::string log = TempLogPath();
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("exit_with_channels", wltest::Widen("--log=" + log)));
    EXPECT_EQ(0, child.Wait(30000));
    EXPECT_EQ("3 7 ", ReadAll(log));
    DeleteFileA(log.c_str());
}

// The same through the product DLL and its exports.
HMODULE LoadWorkerlink(CreateClientChannelFn* client, CreateServerChannelFn* server) {
    HMODULE dll = LoadLibraryW((wltest::SelfDir() + L"workerlink.dll").c_str());
    if (dll == nullptr) return nullptr;
    *client = Proc<CreateClientChannelFn>(dll, "CreateClientChannel");
    *server = Proc<CreateServerChannelFn>(dll, "CreateServerChannel");
    if (*client == nullptr || *server == nullptr) {
        FreeLibrary(dll);
        return nullptr;
    }
    return dll;
}

bool WorkerlinkBuilt() {
    CreateClientChannelFn client = nullptr;
    CreateServerChannelFn server = nullptr;
    HMODULE dll = LoadWorkerlink(&client, &server);
    if (dll == nullptr) return false;
    FreeLibrary(dll);
    return true;
}

WL_CHILD_MAIN(unload_workerlink) {
    const bool exitWithChannels = !ChildArg(argc, argv, L"--exit=").empty();
    for (int round = 0; round < 8; ++round) {
        CreateClientChannelFn client = nullptr;
        CreateServerChannelFn server = nullptr;
        HMODULE dll = LoadWorkerlink(&client, &server);
        if (dll == nullptr) return 2;
        if (!client("ulh", 3) || !server("ulw", 7, nullptr)) return 3;
        // Odd rounds unload at once, while the new listeners may only just
        // have begun.
        if (round % 2 == 0) PumpFor(200);
        if (exitWithChannels) return 0;
        const DWORD start = GetTickCount();
        if (!FreeLibrary(dll)) return 4;
        fprintf(stderr, "workerlink.dll unload with two live channels: %lu ms\n",
                GetTickCount() - start);
    }
    return 0;
}

TEST(Unload, WorkerlinkDllUnloadsAndExitsWithLiveChannels) {
    if (!WorkerlinkBuilt()) GTEST_SKIP() << "workerlink.dll with the channel exports is not built";
    for (const char* mode : {"", "--exit=1"}) {
        SCOPED_TRACE(mode);
        wltest::ChildProcess child;
        ASSERT_TRUE(child.Start("unload_workerlink", wltest::Widen(mode)));
        EXPECT_EQ(0, child.Wait(30000));
    }
}

// Holds the loader lock, as DllMain does: a new pool thread cannot start
// meanwhile, so of the launches queued now some are still waiting when the
// library goes, and the others are creating their process.
class LoaderLockHold {
public:
    LoaderLockHold() {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        lock_ = Proc<LockFn>(ntdll, "LdrLockLoaderLock");
        unlock_ = Proc<UnlockFn>(ntdll, "LdrUnlockLoaderLock");
        held_ = lock_ != nullptr && unlock_ != nullptr && lock_(0, nullptr, &cookie_) == 0;
    }
    ~LoaderLockHold() {
        if (held_) unlock_(0, cookie_);
    }
    bool Held() const { return held_; }

private:
    using LockFn = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using UnlockFn = LONG(WINAPI*)(ULONG, ULONG_PTR);
    LockFn lock_ = nullptr;
    UnlockFn unlock_ = nullptr;
    ULONG_PTR cookie_ = 0;
    bool held_ = false;
};

// A session's first use queues its worker's launch on the thread pool; an
// unload right after must not leave the pool calling into the unmapped
// library, whether the launch has started or not.
WL_CHILD_MAIN(unload_while_launching) {
    for (int round = 0; round < 2; ++round) {
        CreateClientChannelFn client = nullptr;
        CreateServerChannelFn server = nullptr;
        HMODULE dll = LoadWorkerlink(&client, &server);
        if (dll == nullptr) return 2;
        auto stub = Proc<CreateClientStubFn>(dll, "CreateClientStub");
        if (stub == nullptr || !client("ull", 3)) return 3;
        {
            LoaderLockHold hold;
            if (!hold.Held()) return 4;
            ClientStubCallbacks callbacks = {};
            for (uint32_t group = 1; group <= 4; ++group) {
                if (stub(3, &callbacks, group, nullptr, L"idle_worker.exe", L"ul") == nullptr)
                    return 5;
            }
            if (!FreeLibrary(dll)) return 6;
        }
    }
    Sleep(500);  // a launch left queued runs now
    return 0;
}

TEST(Unload, UnloadWhileWorkersAreLaunchingFinishes) {
    if (!WorkerlinkBuilt()) GTEST_SKIP() << "workerlink.dll with the channel exports is not built";
    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("unload_while_launching"));
    EXPECT_EQ(0, child.Wait(30000));
}

}  // namespace
