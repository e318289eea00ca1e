// The demo as a user first runs it: demo_host --headless with two real
// worker processes, the orange one killed along the way. Checks what the
// host reports and what its snapshot shows.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <tlhelp32.h>

#include <functional>
#include <string>
#include <vector>

#include "DemoLayout.h"
#include "support/ChildProcess.h"

namespace {

struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Runs a command line with its output captured; kills it after `timeoutMs`.
// `watch` sees the output so far whenever more has arrived.
RunResult RunCaptured(const std::wstring& commandLine, DWORD timeoutMs,
                      const std::function<void(const std::string&)>& watch = nullptr) {
    RunResult result;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return result;
    }
    CloseHandle(pi.hThread);

    // Drain the pipe while waiting, so a chatty child never blocks on it.
    auto drain = [&] {
        size_t before = result.output.size();
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            result.output.append(buffer, got);
        }
        if (watch && result.output.size() != before) watch(result.output);
    };
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool exited = false;
    while (!exited && GetTickCount64() < deadline) {
        exited = WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0;
        drain();
    }
    if (exited) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result.exitCode = static_cast<int>(code);
    } else {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 5000);
        result.output += "\n[test: killed after the time-out]\n";
    }
    drain();
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    return result;
}

// The pid in the host's first (or last) "worker N: worker process PID
// connected" line.
DWORD ReportedWorkerPid(const std::string& output, int index, bool last = false) {
    char prefix[48];
    snprintf(prefix, sizeof prefix, "worker %d: worker process ", index);
    size_t at = last ? output.rfind(prefix) : output.find(prefix);
    if (at == std::string::npos) return 0;
    unsigned long pid = 0;
    if (sscanf(output.c_str() + at + strlen(prefix), "%lu connected", &pid) != 1) return 0;
    return pid;
}

// Stops every thread of a process, as a hang would.
bool SuspendProcess(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    int suspended = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) ++suspended;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return suspended > 0;
}

struct WorkerResult {
    long long frames = -1;
    double fps = -1;
    double latencyMs = -1;
    int reconnects = -1;
    int restarts = -1;
};

// Reads the "result: worker N: frames=.. fps=.. latency_ms=.. reconnects=..
// restarts=.." line of one worker.
bool ParseWorker(const std::string& output, int index, WorkerResult* out) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "result: worker %d: ", index);
    size_t at = output.find(prefix);
    if (at == std::string::npos) return false;
    return sscanf(output.c_str() + at + strlen(prefix),
                  "frames=%lld fps=%lf latency_ms=%lf reconnects=%d restarts=%d", &out->frames,
                  &out->fps, &out->latencyMs, &out->reconnects, &out->restarts) == 5;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<BYTE> bgra;  // top row first
    const BYTE* At(int x, int y) const {
        return &bgra[(static_cast<size_t>(y) * width + x) * 4];
    }
};

bool LoadPng(const std::wstring& path, Image* image) {
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICBitmapSource* converted = nullptr;
    bool ok = false;
    UINT width = 0, height = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                     WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, &converted)) &&
        SUCCEEDED(converted->GetSize(&width, &height)) && width > 0 && height > 0) {
        image->width = static_cast<int>(width);
        image->height = static_cast<int>(height);
        image->bgra.resize(static_cast<size_t>(width) * height * 4);
        ok = SUCCEEDED(converted->CopyPixels(nullptr, width * 4,
                                             static_cast<UINT>(image->bgra.size()),
                                             image->bgra.data()));
    }
    if (converted) converted->Release();
    if (frame) frame->Release();
    if (decoder) decoder->Release();
    if (factory) factory->Release();
    return ok;
}

// Share of a grid of points inside the panel's picture that carry the
// panel's colour scheme. The ball covers a few of them at most.
double SchemeShare(const Image& image, const RECT& panel, demo::Scheme scheme) {
    const int columns = 16, rows = 10, inset = 6;
    int matched = 0;
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            int x = panel.left + inset + (panel.right - panel.left - 2 * inset) * i / (columns - 1);
            int y = panel.top + inset + (panel.bottom - panel.top - 2 * inset) * j / (rows - 1);
            const BYTE* p = image.At(x, y);
            if (demo::MatchesScheme(p[2], p[1], p[0], scheme)) ++matched;
        }
    }
    return static_cast<double>(matched) / (columns * rows);
}

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        wchar_t name[64];
        _snwprintf(name, 63, L"wl-demo-%lu-%d.png", GetCurrentProcessId(), ++counter_);
        name[63] = 0;
        snapshot_ = std::wstring(temp) + name;
    }
    void TearDown() override {
        DeleteFileW(snapshot_.c_str());
        CoUninitialize();
    }

    RunResult RunHost(const std::wstring& args,
                      const std::function<void(const std::string&)>& watch = nullptr) {
        std::wstring line = L"\"" + wltest::SelfDir() + L"demo_host.exe\" --headless " + args +
                            L" --snapshot \"" + snapshot_ + L"\"";
        return RunCaptured(line, 200000, watch);
    }

    std::wstring snapshot_;
    static int counter_;
};

int DemoTest::counter_ = 0;

TEST_F(DemoTest, HeadlessRunShowsBothWorkersAndRelaunchesTheKilledOne) {
    RunResult run = RunHost(L"--frames 40 --kill-after-frames 15 --timeout 60");
    ASSERT_EQ(0, run.exitCode) << run.output;

    WorkerResult blue, orange;
    ASSERT_TRUE(ParseWorker(run.output, 0, &blue)) << run.output;
    ASSERT_TRUE(ParseWorker(run.output, 1, &orange)) << run.output;
    EXPECT_GE(blue.frames, 40) << run.output;
    EXPECT_GE(orange.frames, 40) << run.output;
    EXPECT_EQ(0, blue.reconnects) << "only the orange worker was killed\n" << run.output;
    EXPECT_GE(orange.reconnects, 1) << run.output;
    EXPECT_EQ(0, orange.restarts) << "the library relaunched it, not the host\n" << run.output;
    EXPECT_GT(blue.latencyMs, 0) << run.output;

    Image image;
    ASSERT_TRUE(LoadPng(snapshot_, &image));
    ASSERT_EQ(demo::kDefaultWidth, image.width);
    ASSERT_EQ(demo::kDefaultHeight, image.height);
    demo::Layout layout = demo::ComputeLayout(image.width, image.height);
    // Each worker's colours fill its own panel, and only its own.
    EXPECT_GE(SchemeShare(image, layout.image[0], demo::kSchemeBlue), 0.9);
    EXPECT_GE(SchemeShare(image, layout.image[1], demo::kSchemeOrange), 0.9);
    EXPECT_EQ(0.0, SchemeShare(image, layout.image[0], demo::kSchemeOrange));
    EXPECT_EQ(0.0, SchemeShare(image, layout.image[1], demo::kSchemeBlue));
}

// The same run with host and workers taking the session messages on their
// listener threads: the panels' state stays the main thread's.
TEST_F(DemoTest, HeadlessRunInTheListenerDelivery) {
    RunResult run = RunHost(L"--listener --frames 40 --kill-after-frames 15 --timeout 60");
    ASSERT_EQ(0, run.exitCode) << run.output;
    WorkerResult blue, orange;
    ASSERT_TRUE(ParseWorker(run.output, 0, &blue)) << run.output;
    ASSERT_TRUE(ParseWorker(run.output, 1, &orange)) << run.output;
    EXPECT_GE(blue.frames, 40) << run.output;
    EXPECT_GE(orange.frames, 40) << run.output;
    EXPECT_GE(orange.reconnects, 1) << run.output;
    EXPECT_GT(blue.latencyMs, 0) << "frame reports reached the panel\n" << run.output;
    Image image;
    ASSERT_TRUE(LoadPng(snapshot_, &image));
    demo::Layout layout = demo::ComputeLayout(image.width, image.height);
    EXPECT_GE(SchemeShare(image, layout.image[0], demo::kSchemeBlue), 0.9);
    EXPECT_GE(SchemeShare(image, layout.image[1], demo::kSchemeOrange), 0.9);
}

// The library reports only the first few losses of a stub's worker; the host
// must keep its panel alive past them.
TEST_F(DemoTest, PanelSurvivesMoreKillsThanTheLibraryReportsPerStub) {
    RunResult run = RunHost(L"--frames 20 --kill-after-frames 5 --kills 7 --timeout 90");
    ASSERT_EQ(0, run.exitCode) << run.output;

    WorkerResult blue, orange;
    ASSERT_TRUE(ParseWorker(run.output, 0, &blue)) << run.output;
    ASSERT_TRUE(ParseWorker(run.output, 1, &orange)) << run.output;
    EXPECT_EQ(0, blue.reconnects) << run.output;
    EXPECT_GE(orange.reconnects, 7) << run.output;
    // Every relaunch came from the library; none waited for the host's
    // silence check.
    EXPECT_EQ(0, orange.restarts) << run.output;

    Image image;
    ASSERT_TRUE(LoadPng(snapshot_, &image));
    demo::Layout layout = demo::ComputeLayout(image.width, image.height);
    EXPECT_GE(SchemeShare(image, layout.image[1], demo::kSchemeOrange), 0.9);
}

// A worker that hangs (alive, connected, silent) must not hang the host: the
// host gives up on it, ends it, and the library relaunches it.
TEST_F(DemoTest, HungWorkerIsEndedAndRelaunched) {
    DWORD hungPid = 0;
    HANDLE hung = nullptr;
    // Far more frames than the orange worker shows before it is stopped.
    RunResult run = RunHost(L"--frames 200 --timeout 60", [&](const std::string& output) {
        if (hungPid || output.find("worker 1: first picture") == std::string::npos) return;
        DWORD pid = ReportedWorkerPid(output, 1);
        if (!pid) return;
        hung = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (SuspendProcess(pid)) hungPid = pid;
    });
    ASSERT_NE(0u, hungPid) << run.output;
    EXPECT_EQ(0, run.exitCode) << run.output;

    WorkerResult blue, orange;
    ASSERT_TRUE(ParseWorker(run.output, 0, &blue)) << run.output;
    ASSERT_TRUE(ParseWorker(run.output, 1, &orange)) << run.output;
    EXPECT_EQ(0, blue.reconnects) << run.output;
    EXPECT_GE(orange.restarts, 1) << run.output;
    EXPECT_GE(orange.reconnects, 1) << run.output;
    EXPECT_NE(hungPid, ReportedWorkerPid(run.output, 1, true)) << run.output;
    // The hung process itself is gone too.
    ASSERT_NE(nullptr, hung);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hung, 10000));
    CloseHandle(hung);
}

}  // namespace
