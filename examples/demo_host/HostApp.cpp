/*
 * Runs the demo from start to exit code: it opens the channel, creates the window and the panels,
 * then leaves everything to the message loop. Worker pictures come back through InvalidatePanel,
 * which causes a repaint in a window or a posted composition in a headless run; both end in
 * Compose, which draws into one off-screen bitmap. A repeating timer drives OnTick, which handles
 * the once-a-second figures, the scripted kills and the end of the run. Ending goes through
 * DestroyWindow, whose WM_DESTROY posts the exit code, so exitCode_ has to be set before that
 * call.
 */
#include "HostApp.h"

#include <stdio.h>

#include <algorithm>

#include <workerlink.h>

#include "DemoProtocol.h"
#include "PngWriter.h"

namespace demo {
namespace {

constexpr unsigned int kChannelID = 0;  // the workers use the same id
const wchar_t kWindowClass[] = L"WorkerlinkDemoHost";

constexpr UINT_PTR kTickTimer = 1;
// Time limits are only looked at on a tick, so each can be overrun by about this much.
constexpr UINT kTickMs = 100;
constexpr UINT_PTR kResizeTimer = 2;
constexpr UINT kResizeSettleMs = 80;  // a dragged border sends one Resize, not hundreds
constexpr UINT kComposeMessage = WM_APP + 1;
// Pictures a relaunched worker must show before a headless run may end.
constexpr int64_t kFramesAfterRelaunch = 10;

const COLORREF kTitle = RGB(236, 239, 244);
const COLORREF kHint = RGB(120, 128, 142);

// The negated height asks GDI for a character height rather than a cell height, which would
// include the internal leading.
HFONT MakeFont(int height, int weight) {
    return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

// A null clip stands for the whole surface. Rectangles that merely share an edge do not count as
// intersecting.
bool Intersects(const RECT& a, const RECT* clip) {
    RECT r;
    return !clip || IntersectRect(&r, &a, clip);
}

}  // namespace

HostApp::HostApp(const HostOptions& options) : options_(options) {}

HostApp::~HostApp() {
    // Panels go first because each one destroys its client stub, which belongs to the channel
    // closed next. hwnd_ is still set here only if Run returned early.
    for (auto& panel : panels_) panel.reset();
    DestroyClientChannel(kChannelID);
    if (hwnd_) DestroyWindow(hwnd_);
    ReleaseBackBuffer();
    if (font_) DeleteObject(font_);
    if (bold_) DeleteObject(bold_);
    if (title_) DeleteObject(title_);
}

double HostApp::Elapsed() const { return (GetTickCount64() - startTick_) / 1000.0; }

int HostApp::Run() {
    // lastKillTick_ starts at the launch time too, so the first --kill-every kill comes one full
    // interval into the run.
    startTick_ = lastSecondTick_ = lastKillTick_ = GetTickCount64();
    font_ = MakeFont(13, FW_NORMAL);
    bold_ = MakeFont(13, FW_BOLD);
    title_ = MakeFont(17, FW_BOLD);

    if (!CreateClientChannel("demo_host", kChannelID)) {
        fprintf(stderr, "demo_host: cannot create the host channel\n");
        return kExitStart;
    }
    // Delivery and launch arguments are settled before Panel::Start creates the stubs that launch
    // the workers.
    if (options_.listener) {
        if (!SetChannelDelivery(kChannelID, WL_DELIVER_LISTENER_THREAD)) {
            fprintf(stderr, "demo_host: cannot set the listener delivery\n");
            return kExitStart;
        }
        // Group = panel index; the workers read the choice from their lines.
        for (int i = 0; i < kPanelCount; ++i)
            SetGroupLaunchArguments(kChannelID, static_cast<uint32_t>(i), kListenerArgument, 0);
    }
    if (!CreateHostWindow()) {
        fprintf(stderr, "demo_host: cannot create the window\n");
        return kExitStart;
    }
    for (int i = 0; i < kPanelCount; ++i)
        panels_[i].reset(
            new Panel(i, kChannelID, this, options_.workerExe[i], options_.frameIntervalMs));

    // A window may not have got the size asked for, so its real client area is used; a headless
    // run has no client area and takes the options as they are.
    RECT client = {0, 0, options_.width, options_.height};
    if (!options_.headless) GetClientRect(hwnd_, &client);
    // The bounds must be known before Start, because its set-up sends the worker a size and skips
    // that for an empty image rectangle.
    ApplyLayout(client.right, client.bottom);
    if (!EnsureBackBuffer(std::max(1L, client.right), std::max(1L, client.bottom))) {
        fprintf(stderr, "demo_host: cannot create the drawing surface\n");
        return kExitStart;
    }
    for (auto& panel : panels_) {
        if (!panel->Start()) {
            fprintf(stderr, "demo_host: cannot create a stub\n");
            return kExitStart;
        }
    }
    // Started only once all panels exist: OnSecond and CheckHeadlessDone use them without a null
    // check.
    SetTimer(hwnd_, kTickTimer, kTickMs, nullptr);
    if (!options_.headless) {
        ShowWindow(hwnd_, SW_SHOW);
        UpdateWindow(hwnd_);
    }

    MSG msg;
    // Zero means WM_QUIT and -1 an error; both leave the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Clearing the handle keeps the destructor from destroying the window again.
    hwnd_ = nullptr;  // destroyed by now
    return exitCode_;
}

bool HostApp::CreateHostWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProcThunk;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    // A class left registered by an earlier HostApp in this process is reused.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    if (options_.headless) {
        // Only the message loop is needed: a message-only window.
        hwnd_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, this);
        return hwnd_ != nullptr;
    }
    DWORD style = WS_OVERLAPPEDWINDOW;
    RECT frame = {0, 0, options_.width, options_.height};
    // The options give the client size, so the frame is added around it: a rectangle grown to left
    // -8 and right 1008 makes a window 1016 wide for a client of 1000.
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    hwnd_ = CreateWindowExW(0, kWindowClass, L"workerlink demo", style, CW_USEDEFAULT,
                            CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                            nullptr, nullptr, wc.hInstance, this);
    return hwnd_ != nullptr;
}

LRESULT CALLBACK HostApp::WindowProcThunk(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        // Stored here because WindowProc already uses hwnd_ for messages that arrive before
        // CreateWindowExW returns.
        static_cast<HostApp*>(create->lpCreateParams)->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<HostApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, can come before WM_NCCREATE, when no object is
    // attached yet.
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->WindowProc(message, wParam, lParam);
}

LRESULT HostApp::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SIZE:
        // Minimising reports a zero size; ignoring it keeps the last layout and buffer.
        if (!options_.headless && wParam != SIZE_MINIMIZED) {
            int width = LOWORD(lParam), height = HIWORD(lParam);
            ApplyLayout(width, height);
            EnsureBackBuffer(std::max(1, width), std::max(1, height));
            InvalidateRect(hwnd_, nullptr, FALSE);
            // Setting a running timer restarts it, so sizes at 0, 50 and 100 ms lead to one
            // FlushResize at about 180 ms.
            SetTimer(hwnd_, kResizeTimer, kResizeSettleMs, nullptr);
        }
        return 0;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = 480;
        info->ptMinTrackSize.y = 320;
        return 0;
    }
    case WM_TIMER:
        if (wParam == kTickTimer) {
            OnTick();
        } else if (wParam == kResizeTimer) {
            // Windows timers repeat, so this one is stopped by hand to fire once per settled size.
            KillTimer(hwnd_, kResizeTimer);
            for (auto& panel : panels_)
                if (panel) panel->FlushResize();
        }
        return 0;
    case kComposeMessage:
        // Cleared before composing, so an invalidation from here on posts a new message instead of
        // being lost.
        composePending_ = false;
        Compose(nullptr);
        return 0;
    case WM_ERASEBKGND:
        // Claims the background as erased; OnPaint covers the area from the back buffer, which
        // avoids flicker.
        return 1;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_KEYDOWN:
        if (wParam == 'K') KillWorker(1, "K pressed");
        if (wParam == VK_ESCAPE) DestroyWindow(hwnd_);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd_, kTickTimer);
        PostQuitMessage(exitCode_);
        return 0;
    default:
        return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

// Only moves the panels on the host's side. The workers hear of a new size through FlushResize,
// from the settle timer or a panel's set-up.
void HostApp::ApplyLayout(int width, int height) {
    layout_ = ComputeLayout(width, height);
    for (int i = 0; i < kPanelCount; ++i)
        if (panels_[i]) panels_[i]->SetBounds(layout_.image[i], layout_.status[i]);
}

// Keeps the buffer if the size is unchanged, otherwise frees it before making the new one. After a
// failure there is no buffer, and Compose and OnPaint skip their drawing.
bool HostApp::EnsureBackBuffer(int width, int height) {
    if (backDc_ && width == backWidth_ && height == backHeight_) return true;
    ReleaseBackBuffer();
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel, rows need no padding, so the stride is width * 4, which Finish relies
    // on.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    backDc_ = CreateCompatibleDC(nullptr);
    if (!backDc_) return false;
    backBitmap_ = CreateDIBSection(backDc_, &info, DIB_RGB_COLORS, &backBits_, nullptr, 0);
    if (!backBitmap_) {
        ReleaseBackBuffer();
        return false;
    }
    backOld_ = SelectObject(backDc_, backBitmap_);
    backWidth_ = width;
    backHeight_ = height;
    return true;
}

// A bitmap cannot be deleted while selected into a DC, so the original goes back first. Also copes
// with a half-built buffer.
void HostApp::ReleaseBackBuffer() {
    if (backDc_ && backOld_) SelectObject(backDc_, backOld_);
    if (backBitmap_) DeleteObject(backBitmap_);
    if (backDc_) DeleteDC(backDc_);
    backDc_ = nullptr;
    backBitmap_ = nullptr;
    backOld_ = nullptr;
    backBits_ = nullptr;
    backWidth_ = backHeight_ = 0;
}

// A null clip redraws everything. The clip only selects what to redraw: a panel it touches paints
// itself in full.
void HostApp::Compose(const RECT* clip) {
    if (!backDc_) return;
    RECT all = {0, 0, backWidth_, backHeight_};
    HBRUSH background = CreateSolidBrush(kWindowBackground);
    FillRect(backDc_, clip ? clip : &all, background);
    DeleteObject(background);

    if (Intersects(layout_.header, clip)) {
        SetBkMode(backDc_, TRANSPARENT);
        HGDIOBJ old = SelectObject(backDc_, title_);
        SetTextColor(backDc_, kTitle);
        RECT r = layout_.header;
        const wchar_t* title = sizeof(void*) == 8 ? L"workerlink demo \x00b7 64-bit host"
                                                  : L"workerlink demo \x00b7 32-bit host";
        DrawTextW(backDc_, title, -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        SelectObject(backDc_, font_);
        SetTextColor(backDc_, kHint);
        const wchar_t* hint =
            options_.headless
                ? L"two worker processes \x00b7 pixels through shared memory \x00b7 headless run"
                : L"two worker processes \x00b7 pixels through shared memory \x00b7 "
                  L"K kills the orange worker \x00b7 Esc quits";
        DrawTextW(backDc_, hint, -1, &r,
                  DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(backDc_, old);
    }
    for (int i = 0; i < kPanelCount; ++i) {
        RECT both;
        UnionRect(&both, &layout_.image[i], &layout_.status[i]);
        if (panels_[i] && Intersects(both, clip)) panels_[i]->Paint(backDc_, font_, bold_);
    }
    // GDI may batch its drawing; flushing completes it before Finish reads the pixels directly
    // through backBits_.
    GdiFlush();
}

void HostApp::OnPaint() {
    PAINTSTRUCT ps;
    // BeginPaint runs even without a buffer, since it validates the region; otherwise WM_PAINT
    // would keep coming.
    HDC dc = BeginPaint(hwnd_, &ps);
    if (backDc_) {
        Compose(&ps.rcPaint);
        BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, backDc_, ps.rcPaint.left, ps.rcPaint.top,
               SRCCOPY);
    }
    EndPaint(hwnd_, &ps);
}

void HostApp::InvalidatePanel(int, const RECT& rect) {
    if (!hwnd_) return;
    if (!options_.headless) {
        InvalidateRect(hwnd_, &rect, FALSE);
    } else if (!composePending_) {
        // Coalesced like WM_PAINT: one composition for whatever has arrived.
        composePending_ = PostMessageW(hwnd_, kComposeMessage, 0, 0) != FALSE;
    }
}

void HostApp::ReportEvent(int index, const char* text) {
    printf("[%6.1f s] worker %d: %s\n", Elapsed(), index, text);
    fflush(stdout);
}

void HostApp::KillWorker(int index, const char* why) {
    if (!panels_[index]) return;
    if (panels_[index]->KillWorker()) {
        // Counts only kills that succeeded; OnTick compares kills_ before and after to learn the
        // outcome.
        ++kills_;
        printf("[%6.1f s] worker %d: %s; the library notices and relaunches it\n", Elapsed(), index,
               why);
        fflush(stdout);
    }
}

void HostApp::OnTick() {
    if (finished_) return;
    ULONGLONG now = GetTickCount64();
    if (now - lastSecondTick_ >= 1000) {
        lastSecondTick_ = now;
        OnSecond();
    }

    // With 2 kills after 30 frames, worker 1 is killed at 30, its panel restarts the count on
    // reconnecting, the new worker is killed at 30 as well, and then afterFrameKills_ stops it.
    if (options_.killAfterFrames >= 0 && afterFrameKills_ < options_.kills &&
        panels_[1]->IsLive() && panels_[1]->FramesSinceStart() >= options_.killAfterFrames) {
        // The panel may still look live on the ticks just after a kill, but it has forgotten the
        // pid, so KillWorker fails and nothing is counted twice.
        int before = kills_;
        KillWorker(1, "--kill-after-frames");
        if (kills_ != before) ++afterFrameKills_;
    }
    if (options_.killEverySeconds > 0 &&
        now - lastKillTick_ >= static_cast<ULONGLONG>(options_.killEverySeconds * 1000)) {
        int before = kills_;
        KillWorker(1, "--kill-every");
        // The interval restarts only after a successful kill; a failed one is retried on the next
        // tick.
        if (kills_ != before) lastKillTick_ = now;
    }

    if (options_.headless) {
        // Checked before the timeout, so a run that completes on a late tick still counts as a
        // success.
        CheckHeadlessDone();
        if (!finished_ && Elapsed() > options_.timeoutSeconds) {
            printf("demo_host: timed out after %.0f s\n", options_.timeoutSeconds);
            Finish(kExitTimeout);
        }
    } else if (options_.quitAfterSeconds > 0 && Elapsed() > options_.quitAfterSeconds) {
        finished_ = true;
        DestroyWindow(hwnd_);
    }
}

void HostApp::OnSecond() {
    for (auto& panel : panels_) panel->OnSecond();
    if (!options_.headless) return;
    printf("[%6.1f s]", Elapsed());
    for (int i = 0; i < kPanelCount; ++i) {
        const Panel& p = *panels_[i];
        char latency[32] = "-";
        // A negative latency means no frame was measured in the last interval, and the dash stays.
        if (p.ShownLatencyMs() >= 0) snprintf(latency, sizeof latency, "%.1f ms", p.ShownLatencyMs());
        printf("%s worker %d (%s): %lld frames, %.1f fps, %s", i ? " |" : "", i, p.BitsText(),
               static_cast<long long>(p.Totals().frames), p.ShownFps(), latency);
    }
    printf("\n");
    fflush(stdout);
}

void HostApp::CheckHeadlessDone() {
    for (auto& panel : panels_)
        if (!panel->IsLive() || panel->Totals().frames < options_.frames) return;
    // Every scripted kill must also have led to a reconnect and some fresh pictures, so the
    // snapshot shows a recovered worker.
    if (options_.killAfterFrames >= 0 &&
        (afterFrameKills_ < options_.kills || panels_[1]->Totals().reconnects < options_.kills ||
         panels_[1]->FramesSinceStart() < kFramesAfterRelaunch))
        return;
    Finish(kExitOk);
}

void HostApp::Finish(int code) {
    finished_ = true;
    // Brings the buffer up to date for the snapshot. It comes before the summaries because
    // painting can add a latency sample.
    Compose(nullptr);
    for (int i = 0; i < kPanelCount; ++i)
        printf("result: worker %d: %s\n", i, panels_[i]->Summary().c_str());
    if (!options_.snapshot.empty()) {
        if (WritePng(options_.snapshot.c_str(), backBits_, backWidth_, backHeight_, backWidth_ * 4)) {
            printf("snapshot: %ls\n", options_.snapshot.c_str());
        } else {
            printf("demo_host: cannot write the snapshot %ls\n", options_.snapshot.c_str());
            // A failed snapshot replaces only a success; a timeout keeps its own code.
            if (code == kExitOk) code = kExitSnapshot;
        }
    }
    fflush(stdout);
    exitCode_ = code;
    DestroyWindow(hwnd_);
}

}  // namespace demo
