// The demo host: a window with two panels, each drawn by its own worker
// process, or the same composition into memory for a headless run.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "DemoLayout.h"
#include "Panel.h"

namespace demo {

struct HostOptions {
    bool headless = false;
    int frames = 120;             // headless: frames per panel before the snapshot
    std::wstring snapshot;        // headless: PNG to write
    int killAfterFrames = -1;     // kill worker 1 once it has shown this many frames...
    int kills = 1;                // ...and each relaunched one too, this many times
    double killEverySeconds = 0;  // kill worker 1 this often (0: never)
    double timeoutSeconds = 60;   // headless: give up after this long
    double quitAfterSeconds = 0;  // windowed: close by itself (0: never)
    int width = kDefaultWidth;    // client area / snapshot size
    int height = kDefaultHeight;
    int frameIntervalMs = 16;     // the workers' frame timer
    // Each panel's worker executable, relative to the host's folder: one of
    // the other width lives in that width's folder (--worker0, --worker1).
    std::wstring workerExe[kPanelCount] = {L"demo_worker.exe", L"demo_worker.exe"};
    // Host and workers take the session messages on their channels' listener
    // threads (SetChannelDelivery), not through the message loop.
    bool listener = false;
};

// Exit codes of a run.
enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitTimeout = 2, kExitSnapshot = 3, kExitStart = 4 };

class HostApp : public PanelSite {
public:
    explicit HostApp(const HostOptions& options);
    ~HostApp();
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    // Runs until the window closes (or the headless run ends); returns the
    // process exit code.
    int Run();

    void InvalidatePanel(int index, const RECT& rect) override;
    void ReportEvent(int index, const char* text) override;

private:
    static LRESULT CALLBACK WindowProcThunk(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    bool CreateHostWindow();
    void ApplyLayout(int width, int height);
    bool EnsureBackBuffer(int width, int height);
    void ReleaseBackBuffer();
    void Compose(const RECT* clip);
    void OnPaint();
    void OnTick();
    void OnSecond();
    void KillWorker(int index, const char* why);
    void CheckHeadlessDone();
    void Finish(int code);
    double Elapsed() const;

    HostOptions options_;
    HWND hwnd_ = nullptr;
    std::unique_ptr<Panel> panels_[kPanelCount];
    Layout layout_ = {};
    HFONT font_ = nullptr;
    HFONT bold_ = nullptr;
    HFONT title_ = nullptr;

    HDC backDc_ = nullptr;
    HBITMAP backBitmap_ = nullptr;
    HGDIOBJ backOld_ = nullptr;
    void* backBits_ = nullptr;
    int backWidth_ = 0;
    int backHeight_ = 0;

    ULONGLONG startTick_ = 0;
    ULONGLONG lastSecondTick_ = 0;
    ULONGLONG lastKillTick_ = 0;
    bool composePending_ = false;
    int afterFrameKills_ = 0;  // done by --kill-after-frames
    int kills_ = 0;
    bool finished_ = false;
    int exitCode_ = kExitOk;
};

}  // namespace demo
